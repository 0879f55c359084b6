#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/common/errors.hpp"
#include "core/common/utf8.hpp"

namespace {

struct EncodingCase {
  char32_t code_point;
  std::string bytes;
};

// Boundaries of every encoding length, and the surrogate range, which must be encoded like any
// other code point (what Python's "surrogatepass" produces).
const std::vector<EncodingCase> kEncodings = {
    {0x0000, std::string(1, '\0')}, {0x007F, "\x7F"},
    {0x0080, "\xC2\x80"},           {0x07FF, "\xDF\xBF"},
    {0x0800, "\xE0\xA0\x80"},       {0xD7FF, "\xED\x9F\xBF"},
    {0xD800, "\xED\xA0\x80"},       {0xDBFF, "\xED\xAF\xBF"},
    {0xDC00, "\xED\xB0\x80"},       {0xDFFF, "\xED\xBF\xBF"},
    {0xE000, "\xEE\x80\x80"},       {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},  {0x10FFFF, "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, EncodesEveryCodePointIncludingLoneSurrogates) {
  for (const EncodingCase& c : kEncodings) {
    std::string out;
    photonyx::append_code_point(out, c.code_point);
    EXPECT_EQ(out, c.bytes) << "U+" << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(Utf8, DecodesWhatItEncodes) {
  for (const EncodingCase& c : kEncodings) {
    std::size_t i = 0;
    EXPECT_EQ(photonyx::next_code_point(c.bytes + "z", i), c.code_point)
        << "U+" << std::hex << static_cast<unsigned>(c.code_point);
    EXPECT_EQ(i, c.bytes.size());
  }
}

// A byte that starts no well-formed sequence decodes alone, as U+DC00 + the byte.
TEST(Utf8, BytesOfNoSequenceDecodeOneByOne) {
  const std::vector<std::string> malformed = {
      "\x80",              // a continuation byte
      "\xC3",              // cut short
      "\xE2\x82",          // cut short
      "\xC0\xAF",          // overlong
      "\xE0\x9F\xBF",      // overlong
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const std::string& bytes : malformed) {
    std::size_t i = 0;
    EXPECT_EQ(photonyx::next_code_point(bytes, i), 0xDC00U + static_cast<unsigned char>(bytes[0]));
    EXPECT_EQ(i, 1U);
  }
}

TEST(Utf8, RefusesValuesAboveTheLastCodePoint) {
  std::string out;
  EXPECT_THROW(photonyx::append_code_point(out, 0x110000), photonyx::ValueError);
}

// The text order of the records is std::string's byte order; it must equal code-point order for
// texts of mixed lengths and every kind of code point.
TEST(Utf8, ByteOrderIsCodePointOrder) {
  std::mt19937 rng(12345);
  std::vector<char32_t> pool;
  for (const EncodingCase& c : kEncodings) pool.push_back(c.code_point);
  for (char32_t cp : {U'A', U'Z', U'a', U'z', U',', U'\u00e9', U'\u4e2d', U'\U0001F600'}) pool.push_back(cp);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(0, 4);
  const auto random_text = [&] {
    std::u32string s(static_cast<std::size_t>(length(rng)), U'\0');
    for (char32_t& cp : s) cp = pool[pick(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::u32string a = random_text();
    const std::u32string b = random_text();
    const int by_code_points = a.compare(b);
    const int by_bytes = photonyx::encode_code_points(a).compare(photonyx::encode_code_points(b));
    ASSERT_EQ(by_code_points < 0, by_bytes < 0);
    ASSERT_EQ(by_code_points == 0, by_bytes == 0);
  }
}

}  // namespace
