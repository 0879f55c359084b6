// read_file on what a path may name besides a regular file: FIFOs with and without a writer, endless
// devices, files beyond the size limit, and bytes that stop the read where PyYAML's Reader stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/errors.hpp"
#include "core/common/interrupts.hpp"
#include "core/yaml/errors.hpp"
#include "core/yaml/file_input.hpp"
#include "core/yaml/input.hpp"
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

// The process's peak resident memory in KiB since the last reset_peak_memory() (Linux's VmHWM).
std::size_t peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Makes the peak the memory resident now (Linux 4.0 and later); false where the kernel cannot.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// How much the peak resident memory grew above what was resident before `f` ran, in MiB.
double peak_growth_mib(const std::function<void()>& f) {
  EXPECT_TRUE(reset_peak_memory()) << "/proc/self/clear_refs does not reset the peak (VmHWM)";
  const std::size_t before = peak_memory_kib();
  f();
  return static_cast<double>(peak_memory_kib() - before) / 1024.0;
}

// Writes to a FIFO in a thread of its own: `total` bytes of spaces and then closes it, or, with
// total 0, spaces until the reader goes away. Each write waits until the reader has taken all of
// the one before, so that every read takes one write whole: 1000 bytes first, as a writer's first
// line, then 64 KiB at a time. A buffer that doubles as they come then holds 66536 * 2^k bytes.
// A reader that leaves first makes the next write fail with EPIPE instead of ending the test.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::size_t total)
      : thread_([this, path, total] {
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          const int fd = ::open(path.c_str(), O_WRONLY);
          const std::string spaces(1 << 16, ' ');
          std::size_t left = total;
          std::size_t n = 1000;
          while (fd >= 0 && !done_ && (total == 0 || left > 0)) {
            if (total != 0) n = std::min(n, left);
            const ssize_t wrote = ::write(fd, spaces.data(), n);
            if (wrote <= 0) break;
            left -= static_cast<std::size_t>(wrote);
            n = spaces.size();
            int queued = 1;
            while (!done_ && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          }
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWriter() {
    done_ = true;
    thread_.join();
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

// A pipe holds no size to reserve for: its bytes grow as they come. Growing one buffer for them
// doubled it and copied what it held on the way, so that a stream stopped at a limit just past one
// of the buffer's sizes (66536 * 2^10 bytes for this writer) had taken twice the limit. The limit
// bounds the memory: the bytes, a block, the check's few kilobytes.
TEST_F(ReadFile, APipeCostsItsBytesInMemoryUpToTheLimit) {
  constexpr std::size_t kLimit = (std::size_t{66536} << 10) + (1 << 17);
  const double allowed = static_cast<double>(kLimit) / (1 << 20) * 1.125 + 4.0;
  {
    const std::string path = fifo();
    FifoWriter writer(path, 0);  // never ends
    const double grew = peak_growth_mib([&] {
      EXPECT_TRUE(ThrowsWith<photonyx::ValueError>([&] { (void)yaml::read_file(path, {.max_bytes = kLimit}); },
                                                   {"more than " + std::to_string(kLimit) + " bytes"}));
    });
    EXPECT_LT(grew, allowed) << "a stream stopped at a limit of " << kLimit << " bytes took " << grew << " MiB";
  }
  {
    const std::string path = (dir_ / "whole.fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    FifoWriter writer(path, kLimit);  // exactly the limit, then the end
    std::size_t size = 0;
    const double grew = peak_growth_mib([&] { size = yaml::read_file(path, {.max_bytes = kLimit}).size(); });
    EXPECT_EQ(size, kLimit);
    EXPECT_LT(grew, allowed) << kLimit << " bytes read from a pipe took " << grew << " MiB";
  }
}

// The check of a file's bytes as they come gives the error of the whole file at once, however the
// reads cut the bytes: a cut character, a range the reads end inside, a read of one byte.
TEST(StreamCheck, AnyCutOfTheBytesGivesTheErrorOfTheWhole) {
  const auto at = [](std::size_t size, std::initializer_list<std::pair<std::size_t, std::string>> bad,
                     std::string start = "") {
    std::string s = start + std::string(size - start.size(), 'a');
    for (const auto& [offset, bytes] : bad) s.replace(offset, bytes.size(), bytes);
    return s;
  };
  const auto utf16 = [](std::size_t units, std::size_t bad_unit, const std::string& bad) {
    std::string s = "\xFF\xFE";
    for (std::size_t i = 1; i < units; ++i) s += i == bad_unit ? bad : std::string("a\0", 2);
    return s;
  };
  const std::vector<std::string> inputs = {
      at(10000, {{100, "\x01"}, {5000, "\xFF"}}),
      at(10000, {{100, "\x01"}, {9000, "\xFF"}}),
      at(20000, {{9000, "\x01"}, {12000, "\xFF"}}),
      at(20000, {{9000, "\x01"}, {12300, "\xFF"}}),
      at(10000, {{8191, "\xC3\xA9"}, {8195, "\x01"}, {8300, "\xFF"}}),
      at(70000, {{65535, "\xE2\x82\xAC"}, {65540, "\x01"}, {69000, "\xFF"}}),
      at(70000, {{12287, "\xF0\x9F\x98\x80"}, {20000, "\xC3"}}),
      at(3000, {{10, "\x01"}, {2999, "\xC3"}}),
      at(5000, {{10, "\x01"}, {4999, "\xC3"}}),
      at(9000, {{8999, "\x7F"}}),
      at(2, {}, "\xFF"),
      utf16(6000, 5000, std::string("\x00\xD8", 2)),
      utf16(6000, 3000, std::string("\x01\x00", 2)),
      utf16(3000, 2999, std::string("\x3D\xD8", 2)),
  };
  // What the check says of `bytes` fed in pieces of `piece` bytes (0: all at once).
  const auto outcome = [](const std::string& bytes, std::size_t piece) -> std::string {
    yaml::detail::StreamCheck check("f.yml");
    try {
      for (std::size_t from = 0; piece > 0 && from < bytes.size(); from += piece) {
        check.feed(std::string_view(bytes).substr(from, piece), false);
      }
      check.feed(piece > 0 ? std::string_view() : std::string_view(bytes), true);
    } catch (const yaml::YamlError& e) {
      return std::to_string(e.reader().position) + " " + e.reader().reason;
    }
    return "no error";
  };
  for (const std::string& bytes : inputs) {
    const std::string whole = outcome(bytes, 0);
    EXPECT_NE(whole, "no error") << bytes.size();
    for (const std::size_t piece : {1UL, 2UL, 3UL, 4095UL, 4097UL, 8192UL, 65536UL}) {
      EXPECT_EQ(outcome(bytes, piece), whole) << bytes.size() << " bytes in pieces of " << piece;
    }
  }
  EXPECT_EQ(outcome(std::string(20000, 'a'), 3), "no error");
  EXPECT_EQ(outcome("", 1), "no error");
}

}  // namespace
