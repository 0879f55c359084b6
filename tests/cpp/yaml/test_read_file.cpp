// read_file on what a path may name besides a regular file: FIFOs with and without a writer, endless
// devices, files beyond the size limit, and bytes that stop the read where PyYAML's Reader stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "core/common/errors.hpp"
#include "core/common/interrupts.hpp"
#include "core/yaml/errors.hpp"
#include "core/yaml/file_input.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::testing;
namespace yaml = photonyx::yaml;

struct Stopped {};

// Lets the read go on for `allowed` checks, then stops it, as a Ctrl-C would through the host.
class StopAfter : public photonyx::Interrupts {
 public:
  explicit StopAfter(int allowed) : allowed_(allowed) {}
  void check() override {
    if (++checks_ > allowed_) throw Stopped{};
  }
  int blocking(const std::function<int()>& wait) override {
    ++waits_;
    return wait();
  }
  int checks() const { return checks_; }
  int waits() const { return waits_; }

 private:
  int allowed_;
  int checks_ = 0;
  int waits_ = 0;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ReadFile : public TempDir {
 protected:
  std::string fifo() {
    const std::string path = (dir_ / "ref.fifo").string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
};

TEST_F(ReadFile, AFifoWhoseWriterStaysOpenCanBeStopped) {
  const std::string path = fifo();
  // Opened for reading and writing, the FIFO has a writer that never closes while the test runs.
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a: 1\n", 5), 5);
  const std::size_t before = open_descriptors();
  StopAfter stop(5);
  EXPECT_THROW((void)yaml::read_file(path, {.interrupts = &stop}), Stopped);
  EXPECT_GE(stop.waits(), 1);             // it waited for more, with the host's wait
  EXPECT_EQ(open_descriptors(), before);  // and closed the file on the way out
  ::close(writer);
}

TEST_F(ReadFile, AFifoWithoutAWriterWaitsForOneAndCanBeStopped) {
  const std::string path = fifo();
  StopAfter stop(3);
  EXPECT_THROW((void)yaml::read_file(path, {.interrupts = &stop}), Stopped);

  // A writer that comes later, writes and closes: its bytes are the file.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);  // blocks until the reader opened
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)!::write(fd, "nets: []\n", 9);
    ::close(fd);
  });
  StopAfter patient(1000);
  EXPECT_EQ(yaml::read_file(path, {.interrupts = &patient}), "nets: []\n");
  writer.join();
}

TEST_F(ReadFile, EndlessAndOversizedInputsStop) {
  // The first byte of /dev/zero is a character YAML does not accept.
  try {
    (void)yaml::read_file("/dev/zero");
    FAIL() << "no error";
  } catch (const yaml::YamlError& e) {
    EXPECT_EQ(e.kind(), yaml::ErrorKind::Reader);
    EXPECT_EQ(e.reader().position, 0U);
    EXPECT_EQ(e.reader().character, 0U);
  }
  const std::string big = write("big.yml", std::string(100, 'a'));
  EXPECT_TRUE(ThrowsWith<photonyx::ValueError>([&] { (void)yaml::read_file(big, {.max_bytes = 99}); },
                                               {"big.yml", "more than 99 bytes"}));
  EXPECT_EQ(yaml::read_file(big, {.max_bytes = 100}).size(), 100U);
  // A stream of valid text that does not end: /dev/zero's bytes, each made a space.
  const std::string path = fifo();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The reader leaves first: the write that follows fails with EPIPE instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::open(path.c_str(), O_WRONLY);
    const std::string spaces(4096, ' ');
    while (fd >= 0 && !done && ::write(fd, spaces.data(), spaces.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  });
  EXPECT_TRUE(ThrowsWith<photonyx::ValueError>([&] { (void)yaml::read_file(path, {.max_bytes = 1 << 20}); },
                                               {"more than 1048576 bytes"}));
  done = true;
  writer.join();
  EXPECT_TRUE(
      ThrowsWith<photonyx::ValueError>([&] { (void)yaml::read_file(std::string("a\0b", 3)); }, {"embedded null byte"}));
}

TEST_F(ReadFile, BadBytesStopTheReadAsPyYamlsReaderOfAFileStopsIt) {
  // PyYAML decodes bytes [0, 8192) and then 4096 at a time, and checks the characters of each range
  // after decoding it: within a range an undecodable byte wins, across ranges the earlier one.
  struct Case {
    std::string bytes;
    std::uint64_t position;
    std::string reason;
  };
  const auto at = [](std::size_t size, std::initializer_list<std::pair<std::size_t, std::string>> bad) {
    std::string s(size, 'a');
    for (const auto& [offset, bytes] : bad) s.replace(offset, bytes.size(), bytes);
    return s;
  };
  const std::vector<Case> cases = {
      {at(10000, {{100, "\x01"}, {5000, "\xFF"}}), 5000, "invalid start byte"},
      {at(10000, {{100, "\x01"}, {9000, "\xFF"}}), 100, "special characters are not allowed"},
      {at(20000, {{9000, "\x01"}, {12000, "\xFF"}}), 12000, "invalid start byte"},
      {at(20000, {{9000, "\x01"}, {12300, "\xFF"}}), 9000, "special characters are not allowed"},
      // A character the range cuts is decoded with the next range.
      {at(10000, {{8191, "\xC3\xA9"}, {8195, "\x01"}, {8300, "\xFF"}}), 8300, "invalid start byte"},
      // The last decode of a file is final; the one before it is not, unless the file has at most
      // 4096 bytes: a cut character at the end loses to an earlier unprintable one only then.
      {at(3000, {{10, "\x01"}, {2999, "\xC3"}}), 2999, "unexpected end of data"},
      {at(5000, {{10, "\x01"}, {4999, "\xC3"}}), 10, "special characters are not allowed"},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.yml", c.bytes);
    try {
      (void)yaml::read_file(path);
      ADD_FAILURE() << "no error at " << c.position;
    } catch (const yaml::YamlError& e) {
      EXPECT_EQ(e.kind(), yaml::ErrorKind::Reader);
      EXPECT_EQ(e.reader().position, c.position);
      EXPECT_EQ(e.reader().reason, c.reason) << c.position;
    }
  }
}

}  // namespace
