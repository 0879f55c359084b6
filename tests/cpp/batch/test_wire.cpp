// The forked executor's wire format: every field survives the trip, a result may come in pieces or
// several to a read, and bytes that are no result are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/batch/wire.hpp"
#include "core/common/errors.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;
using Kind = CellResult::Kind;

CellResult make(Kind kind, bool gds, bool ports, std::string type, std::string message, std::string payload) {
  CellResult r;
  r.kind = kind;
  r.gds_kept = gds;
  r.ports_kept = ports;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  r.payload = std::move(payload);
  return r;
}

// Uses EXPECT throughout, so one run shows all the fields that differ. A field added to CellResult
// goes unchecked until it is set in make and compared here.
void expect_same(const CellResult& a, const CellResult& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.gds_kept, b.gds_kept);
  EXPECT_EQ(a.ports_kept, b.ports_kept);
  EXPECT_EQ(a.error_type, b.error_type);
  EXPECT_EQ(a.error_message, b.error_message);
  EXPECT_EQ(a.payload, b.payload);
}

// Built once and shared by reference. Other tests pick entries by position: [0] as a plain built
// result and [2] as one with a non-empty error type, so new entries belong at the end.
const std::vector<CellResult>& results() {
  static const std::vector<CellResult> all{
      make(Kind::built, true, true, "", "", ""),
      make(Kind::built, true, false, "", "", std::string("findings\0with\0NULs", 17)),
      make(Kind::failed, true, false, "OSError", "[Errno 28] No space left on device", ""),
      make(Kind::no_outcome, false, false, "", "", ""),
      make(Kind::interrupted, false, false, "KeyboardInterrupt", "terminated (SIGTERM)", ""),
      make(Kind::escaped, false, false, "yaml.scanner.ScannerError", "\xed\xb2\x80 a lone surrogate", "p"),
      make(Kind::failed, false, true, "", "a message without a type", std::string(300000, 'x')),
  };
  return all;
}

TEST(Wire, EveryFieldSurvivesTheTrip) {
  std::size_t index = 0;
  for (const CellResult& r : results()) {
    for (const bool last : {false, true}) {
      // Not const: decode_result takes the bytes it has used off the front of the buffer, which is
      // why an empty buffer below proves that the encoding held nothing beyond this one result.
      std::string buffer = wire::encode_result(index, r, last);
      wire::WireResult got;
      ASSERT_TRUE(wire::decode_result(buffer, got));
      EXPECT_EQ(got.index, index);
      EXPECT_EQ(got.last, last);
      expect_same(got.result, r);
      EXPECT_TRUE(buffer.empty());
    }
    index += 70000;  // indexes past 16 bits
  }
}

TEST(Wire, ResultsComeInPiecesAndSeveralToARead) {
  std::string stream;
  for (std::size_t i = 0; i < results().size(); ++i) stream += wire::encode_result(i, results()[i], false);
  // Fed in pieces of 7 bytes: a result is taken only once it is whole, and the rest stays.
  std::string buffer;
  std::vector<wire::WireResult> got;
  // Seven bytes are fewer than the fields at the front of a result, so even those arrive split,
  // and the 300000-byte payload is spread over more than 42000 appends. The last append may be
  // shorter, as append stops at the end of the stream.
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    buffer.append(stream, at, 7);
    wire::WireResult one;
    while (wire::decode_result(buffer, one)) got.push_back(one);
  }
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(got.size(), results().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, i);
    expect_same(got[i].result, results()[i]);
  }
}

TEST(Wire, IndexesRoundTrip) {
  // Values on both sides of a byte boundary (255 and 256), one past 16 bits, and the largest that
  // 32 bits hold, so a dropped or swapped byte shows.
  for (const std::uint32_t index : {0u, 1u, 255u, 256u, 65536u, 0xFFFFFFFFu}) {
    const std::string bytes = wire::encode_index(index);
    // Fatal, because decode_index gets a bare pointer without a length and could otherwise read
    // past a string that is too short.
    ASSERT_EQ(bytes.size(), wire::kIndexBytes);
    EXPECT_EQ(wire::decode_index(reinterpret_cast<const unsigned char*>(bytes.data())), index);
  }
}

TEST(Wire, BytesThatAreNoResultAreRefused) {
  const std::string good = wire::encode_result(3, results()[2], false);
  std::string bad_kind = good;
  // Bytes 0 to 3 hold the length of what follows and 4 to 7 the cell's index, so byte 8 is the
  // kind. The length stays right, which leaves the kind as the only reason to refuse.
  bad_kind[8] = 9;
  std::string long_type = good;
  long_type[10] = '\xff';  // the type's length now runs past the result
  // The literal is in two parts because a hex escape takes as many hex digits as follow it:
  // joined, the last \x00 would swallow 12345. The length of 5 matches the bytes present, so the
  // result is complete but too small for its fixed fields.
  std::string short_body(
      "\x05\x00\x00\x00"
      "12345",
      9);
  // Copied by value, since elements of an initializer list are const and decode_result needs a
  // buffer it can change.
  for (std::string bytes : {bad_kind, long_type, short_body}) {
    wire::WireResult got;
    EXPECT_TRUE(photonyx::testing::ThrowsWith<photonyx::RuntimeError>(
        [&] { wire::decode_result(bytes, got); }, {"a worker process sent a result that is not one"}));
  }
}

TEST(Wire, AResultOfAnotherCellIsRefused) {
  std::string bytes = wire::encode_result(3, results()[0], false);
  wire::WireResult got;
  EXPECT_TRUE(photonyx::testing::ThrowsWith<photonyx::RuntimeError>([&] { wire::decode_result(bytes, got, 4); },
                                                                    {"for cell 3, while it was building cell 4"}));
  // The refusal above left the buffer as it was: the same bytes still decode once the expected
  // cell is the right one.
  EXPECT_TRUE(wire::decode_result(bytes, got, 3));
  EXPECT_EQ(got.index, 3u);
}

// Garbage whose first bytes read as a huge length is refused from its header, without waiting for
// gigabytes that never come.
TEST(Wire, GarbageIsRefusedBeforeItsLengthIsIn) {
  // Each front stops right after the field that gives it away. The last three announce 64 bytes
  // for cell 3, then go wrong at the kind (7), at the flags byte (8), and at a type length of 256,
  // which can't fit into 64.
  for (const std::string& front :
       {std::string("garbage!garbage!garbage!"), std::string("\x40\x00\x00\x00\x03\x00\x00\x00\x07", 9),
        std::string("\x40\x00\x00\x00\x03\x00\x00\x00\x00\x08", 10),
        std::string("\x40\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x01\x00\x00", 14)}) {
    std::string bytes = front;
    wire::WireResult got;
    EXPECT_TRUE(photonyx::testing::ThrowsWith<photonyx::RuntimeError>(
        [&] { wire::decode_result(bytes, got, 3); }, {"a worker process sent a result that is not one"}))
        << front.size();
  }
  // A header that checks out so far waits for the rest.
  std::string start = wire::encode_result(3, results()[2], false).substr(0, 12);
  wire::WireResult got;
  // Twelve bytes end inside the type's length, which takes bytes 10 to 13. Length, index, kind and
  // flags are already in and valid, so the answer is false, meaning more bytes are needed, and not
  // an error.
  EXPECT_FALSE(wire::decode_result(start, got, 3));
}

}  // namespace
