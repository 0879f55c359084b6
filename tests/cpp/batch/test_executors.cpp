// The executors on real processes: the in-process and the forked one give the same results for the
// same builder; forked workers that die, retire, raise, are stopped or were gone before they took
// a cell; and the run's loop with the cell queue, which never builds two cells with the same files
// at once. Nothing here mocks fork, pipes or signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/batch/cell_queue.hpp"
#include "core/batch/forked_executor.hpp"
#include "core/batch/in_process_executor.hpp"
#include "core/batch/run_loop.hpp"
#include "core/common/interrupts.hpp"
#include "test_support.hpp"

namespace {

using namespace photonyx::batch;
using Kind = CellResult::Kind;
using namespace std::chrono_literals;

// What a test cell does when it is built.
enum class Act {
  build,         // built, its payload names it
  fail,          // failed, as a guard records an error
  no_outcome,    // neither
  big,           // built, with a payload far larger than a pipe holds
  pid,           // built, its payload the process id that built it
  exit3,         // the process ends with _exit(3)
  sigkill,       // the process kills itself
  sigsegv,       // the process takes a segmentation fault's signal, as a crashing extension would
  raise,         // an error the cell's guard does not handle
  stop_on_term,  // waits; SIGTERM makes it clean up and pass an interruption on
  ignore_term,   // waits, ignoring SIGTERM
  wait,          // waits, SIGTERM as it comes
  diary,         // notes its start and end in the diary file, 150 ms apart
};

struct Interrupted {};

volatile sig_atomic_t g_terminated = 0;
void on_term(int) { g_terminated = 1; }

std::string big_payload() {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

class ScriptedBuilder final : public CellBuilder {
 public:
  ScriptedBuilder(std::vector<Act> acts, std::string folder = {})
      : acts_(std::move(acts)), folder_(std::move(folder)) {}

  CellResult build(std::size_t index) override {
    CellResult r;
    r.kind = Kind::built;
    r.gds_kept = r.ports_kept = true;
    const std::string me = std::to_string(index);
    switch (acts_.at(index)) {
      case Act::build: r.payload = "cell " + me; break;
      case Act::fail:
        r.kind = Kind::failed;
        r.ports_kept = false;
        r.error_type = "ValueError";
        r.error_message = "cell " + me + " failed";
        break;
      case Act::no_outcome: r = CellResult{Kind::no_outcome, false, false, "", "", ""}; break;
      case Act::big: r.payload = big_payload(); break;
      case Act::pid: r.payload = std::to_string(::getpid()); break;
      case Act::exit3: ::_exit(3);
      case Act::sigkill: ::raise(SIGKILL); break;
      case Act::sigsegv:
        // The sanitizers catch the signal to report it; a plain process dies of it.
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        break;
      case Act::raise: throw std::runtime_error("outside the guard");
      case Act::stop_on_term:
        ::signal(SIGTERM, on_term);
        ready(index);
        while (!g_terminated) std::this_thread::sleep_for(1ms);
        throw Interrupted{};
      case Act::ignore_term:
        ::signal(SIGTERM, SIG_IGN);
        ready(index);
        for (;;) ::pause();
      case Act::wait:
        ready(index);
        for (;;) ::pause();
      case Act::diary:
        append_line(folder_ + "/diary", "start " + me);
        std::this_thread::sleep_for(150ms);
        append_line(folder_ + "/diary", "end " + me);
        break;
    }
    return r;
  }

  CellResult escaped(const std::exception_ptr& error) override {
    CellResult r;
    try {
      std::rethrow_exception(error);
    } catch (const Interrupted&) {
      r.kind = Kind::interrupted;
      r.error_type = "KeyboardInterrupt";
      r.error_message = "terminated (SIGTERM)";
    } catch (const std::exception& e) {
      r.kind = Kind::escaped;
      r.error_type = "RuntimeError";
      r.error_message = e.what();
    }
    return r;
  }

  // Waits until the cell's process has said it is ready for a signal.
  bool wait_ready(std::size_t index) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(ready_file(index))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::string ready_file(std::size_t index) const { return folder_ + "/" + std::to_string(index) + ".ready"; }
  void ready(std::size_t index) const { append_line(ready_file(index), "ready"); }

  std::vector<Act> acts_;
  std::string folder_;
};

class NoInterrupts final : public photonyx::Interrupts {
 public:
  void check() override {}
};

// Interrupted at the first check after a wait that saw results come in.
class InterruptOnceResultsCame final : public photonyx::Interrupts {
 public:
  void check() override {
    if (saw_results_) throw Interrupted{};
  }
  int blocking(const std::function<int()>& wait) override {
    const int ready = wait();
    saw_results_ = saw_results_ || ready > 0;
    return ready;
  }

 private:
  bool saw_results_ = false;
};

NoInterrupts g_no_interrupts;
ForkHooks g_no_hooks;

ForkedSettings forked(std::size_t jobs, std::size_t cells_per_worker = 200,
                      std::chrono::milliseconds grace = std::chrono::milliseconds(10000)) {
  ForkedSettings settings;
  settings.jobs = jobs;
  settings.cells_per_worker = cells_per_worker;
  settings.stop_grace = grace;
  return settings;
}

// The run's loop over cells 0..n-1; `seen` runs at each end (to look at the executor then).
std::vector<CellDone> run_all(Executor& executor, std::size_t n, const std::function<void()>& seen = {}) {
  std::size_t next = 0;
  std::vector<CellDone> ends;
  run_cells(
      executor, [&]() -> std::optional<std::size_t> { return next < n ? std::optional(next++) : std::nullopt; },
      [&](CellDone& done) {
        if (seen) seen();
        ends.push_back(done);
      });
  return ends;
}

std::map<std::size_t, CellDone> by_index(const std::vector<CellDone>& ends) {
  std::map<std::size_t, CellDone> out;
  for (const CellDone& d : ends) EXPECT_TRUE(out.emplace(d.index, d).second) << "cell " << d.index << " ended twice";
  return out;
}

std::string describe(const CellResult& r) {
  std::ostringstream text;
  text << static_cast<int>(r.kind) << " gds=" << r.gds_kept << " ports=" << r.ports_kept << " " << r.error_type << ": "
       << r.error_message << " payload " << r.payload.size() << " bytes";
  return text.str();
}

bool same(const CellResult& a, const CellResult& b) {
  return a.kind == b.kind && a.gds_kept == b.gds_kept && a.ports_kept == b.ports_kept && a.error_type == b.error_type &&
         a.error_message == b.error_message && a.payload == b.payload;
}

class Executors : public photonyx::testing::TempDir {};

TEST_F(Executors, InProcessAndForkedGiveTheSameResultsForTheSameBuilder) {
  const std::vector<Act> acts{Act::build, Act::fail,  Act::no_outcome, Act::big, Act::build,
                              Act::fail,  Act::build, Act::build,      Act::big, Act::no_outcome};
  ScriptedBuilder builder(acts);
  InProcessExecutor serial(builder);
  const std::vector<CellDone> here = run_all(serial, acts.size());
  ASSERT_EQ(here.size(), acts.size());
  for (std::size_t i = 0; i < here.size(); ++i) EXPECT_EQ(here[i].index, i);  // one at a time, in order

  for (const std::size_t jobs : {2u, 3u, 16u}) {
    ForkedExecutor workers(forked(jobs, 3), builder, g_no_interrupts, g_no_hooks);
    const std::map<std::size_t, CellDone> there = by_index(run_all(workers, acts.size()));
    ASSERT_EQ(there.size(), acts.size()) << jobs << " jobs";
    for (const CellDone& d : here) {
      const CellDone& other = there.at(d.index);
      EXPECT_FALSE(d.lost || other.lost);
      EXPECT_TRUE(same(d.result, other.result))
          << "cell " << d.index << ", " << jobs << " jobs: " << describe(d.result) << " / " << describe(other.result);
    }
    EXPECT_EQ(workers.workers(), 0u);  // the idle ones left once every cell had its end
  }
}

struct Death {
  Act act;
  std::string how;
};

void PrintTo(const Death& d, std::ostream* os) { *os << d.how; }

class WorkerDeaths : public ::testing::TestWithParam<Death> {};

TEST_P(WorkerDeaths, FailOnlyTheirCellAndANewWorkerTakesTheRest) {
  const std::vector<Act> acts{Act::pid, GetParam().act, Act::pid, Act::pid, Act::pid, Act::pid};
  ScriptedBuilder builder(acts);
  ForkedExecutor workers(forked(2), builder, g_no_interrupts, g_no_hooks);
  const std::map<std::size_t, CellDone> ends = by_index(run_all(workers, acts.size()));
  ASSERT_EQ(ends.size(), acts.size());
  for (const auto& [index, done] : ends) {
    if (index != 1) {
      EXPECT_FALSE(done.lost) << index;
      EXPECT_EQ(done.result.kind, Kind::built) << index;
      continue;
    }
    EXPECT_TRUE(done.lost);
    EXPECT_EQ(done.result.kind, Kind::failed);
    EXPECT_EQ(done.result.error_type, "WorkerDied");
    const std::regex expected("the worker process \\(pid [0-9]+\\) building this cell died: " + GetParam().how);
    EXPECT_TRUE(std::regex_match(done.result.error_message, expected)) << done.result.error_message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WorkerDeaths,
    ::testing::Values(Death{Act::exit3, "it ended with exit status 3 before it reported the cell's outcome"},
                      Death{Act::sigkill, "killed by signal 9 \\(SIGKILL: Killed\\)"},
                      Death{Act::sigsegv, "killed by signal 11 \\(SIGSEGV: Segmentation fault\\)"}));

TEST(ForkedExecutor, AWorkerRetiresAfterItsCellsAndAFreshForkTakesOver) {
  // One worker at a time: the order is fixed, and so is which process built which cell.
  ScriptedBuilder builder(std::vector<Act>(5, Act::pid));
  ForkedExecutor one(forked(1, 2), builder, g_no_interrupts, g_no_hooks);
  std::vector<std::string> pids;
  for (const CellDone& d : run_all(one, 5)) pids.push_back(d.result.payload);
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(pids[2], pids[3]);
  EXPECT_EQ(std::set<std::string>(pids.begin(), pids.end()).size(), 3u);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), std::to_string(::getpid())), 0);

  // Several: no worker builds more than its share, and never more than `jobs` are alive.
  ScriptedBuilder many(std::vector<Act>(20, Act::pid));
  ForkedExecutor three(forked(3, 4), many, g_no_interrupts, g_no_hooks);
  std::size_t most = 0;
  std::map<std::string, int> cells_of;
  for (const CellDone& d : run_all(three, 20, [&] { most = std::max(most, three.workers()); })) {
    ++cells_of[d.result.payload];
  }
  EXPECT_LE(most, 3u);
  EXPECT_GE(cells_of.size(), 5u);  // 20 cells, 4 at most each
  for (const auto& [pid, cells] : cells_of) EXPECT_LE(cells, 4) << pid;
}

TEST(ForkedExecutor, AnErrorOutsideTheGuardComesBackAsEscapedAndEndsItsWorker) {
  ScriptedBuilder builder({Act::pid, Act::raise, Act::pid});
  ForkedExecutor workers(forked(1), builder, g_no_interrupts, g_no_hooks);
  const std::vector<CellDone> ends = run_all(workers, 3);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_FALSE(ends[1].lost);
  EXPECT_EQ(ends[1].result.kind, Kind::escaped);
  EXPECT_EQ(ends[1].result.error_type, "RuntimeError");
  EXPECT_EQ(ends[1].result.error_message, "outside the guard");
  EXPECT_NE(ends[0].result.payload, ends[2].result.payload);  // a new worker built the last cell
}

TEST(ForkedExecutor, ACellHandedToAWorkerThatIsGoneGoesToANewOne) {
  // SIGPIPE is left to kill this process, as it would a plain program: handing a cell to the dead
  // worker must not raise it.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  ScriptedBuilder builder({Act::pid, Act::pid});
  ForkedExecutor workers(forked(1), builder, g_no_interrupts, g_no_hooks);
  workers.start(0);
  const std::optional<CellDone> first = workers.wait();
  ASSERT_TRUE(first);
  const pid_t idle = std::stoi(first->result.payload);
  // The idle worker dies between two cells; its end is certain, but it is not reaped yet.
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOWAIT), 0);

  workers.start(1);
  const std::optional<CellDone> second = workers.wait();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 1u);
  EXPECT_FALSE(second->lost);
  EXPECT_EQ(second->result.kind, Kind::built);
  EXPECT_NE(second->result.payload, first->result.payload);
  EXPECT_FALSE(workers.wait());
}

TEST(ForkedExecutor, WithNothingStartedWaitGivesNothingAndIdleWorkersLeave) {
  ScriptedBuilder builder({Act::pid, Act::pid});
  ForkedExecutor workers(forked(2), builder, g_no_interrupts, g_no_hooks);
  EXPECT_FALSE(workers.wait());
  EXPECT_TRUE(workers.can_take_more());
  workers.start(0);
  const std::optional<CellDone> first = workers.wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(workers.workers(), 1u);  // idle, waiting for another cell
  EXPECT_FALSE(workers.wait());
  EXPECT_EQ(workers.workers(), 0u);
  // A later cell begins afresh.
  workers.start(1);
  const std::optional<CellDone> second = workers.wait();
  ASSERT_TRUE(second);
  EXPECT_NE(second->result.payload, first->result.payload);
}

class ForkedAbort : public photonyx::testing::TempDir {};

TEST_F(ForkedAbort, RunningCellsCleanUpOrDieAndOneThatDoesNotStopIsKilledAfterTheGrace) {
  // Cell 0 cleans up when told to stop, cell 1 dies of SIGTERM, cell 2 ignores it; 3 is never handed out.
  ScriptedBuilder builder({Act::stop_on_term, Act::wait, Act::ignore_term, Act::build}, dir_.string());
  ForkedExecutor workers(forked(3, 200, 400ms), builder, g_no_interrupts, g_no_hooks);
  for (const std::size_t i : {0u, 1u, 2u}) workers.start(i);
  EXPECT_FALSE(workers.can_take_more());
  for (const std::size_t i : {0u, 1u, 2u}) ASSERT_TRUE(builder.wait_ready(i)) << i;

  const auto start = std::chrono::steady_clock::now();
  workers.abort();
  EXPECT_FALSE(workers.can_take_more());
  std::map<std::size_t, CellDone> ends;
  while (std::optional<CellDone> done = workers.wait()) ends.emplace(done->index, *done);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(ends.size(), 3u);
  EXPECT_FALSE(ends.at(0).lost);
  EXPECT_EQ(ends.at(0).result.kind, Kind::interrupted);
  EXPECT_EQ(ends.at(0).result.error_message, "terminated (SIGTERM)");
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(ends.at(i).lost) << i;
    EXPECT_EQ(ends.at(i).result.kind, Kind::interrupted) << i;
    EXPECT_EQ(ends.at(i).result.error_type, "KeyboardInterrupt") << i;
  }
  EXPECT_TRUE(std::regex_match(ends.at(1).result.error_message,
                               std::regex(".* died: killed by signal 15 \\(SIGTERM: Terminated\\)")))
      << ends.at(1).result.error_message;
  EXPECT_TRUE(std::regex_match(ends.at(2).result.error_message,
                               std::regex("the worker process \\(pid [0-9]+\\) building this cell was killed: "
                                          "it did not stop in time")))
      << ends.at(2).result.error_message;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(workers.workers(), 0u);
}

TEST(ForkedExecutorInterrupted, WhileWaitingTheInterruptionPassesOnAndTheResultsThatCameFollowTheAbort) {
  ScriptedBuilder builder({Act::build, Act::build});
  InterruptOnceResultsCame interrupts;
  ForkedExecutor workers(forked(2), builder, interrupts, g_no_hooks);
  workers.start(0);
  workers.start(1);
  std::vector<CellDone> ends;
  const auto take = [&](CellDone& done) { ends.push_back(done); };
  bool interrupted = false;
  try {
    while (std::optional<CellDone> done = workers.wait()) take(*done);
  } catch (const Interrupted&) {
    interrupted = true;
    drain(workers, take);
  }
  EXPECT_TRUE(interrupted);
  ASSERT_FALSE(ends.empty());
  // What came in before the interruption is given, not lost; a cell still building was stopped.
  EXPECT_FALSE(ends.front().lost);
  EXPECT_EQ(ends.front().result.kind, Kind::built);
  EXPECT_LE(ends.size(), 2u);
  EXPECT_EQ(workers.workers(), 0u);
}

class RunLoop : public photonyx::testing::TempDir {};

TEST_F(RunLoop, CellsWithTheSameFilesAreNeverBuiltAtOnce) {
  // Cells 0 and 1 share their files ("a" and "./a"); 2 does not and is built alongside.
  ScriptedBuilder builder({Act::diary, Act::diary, Act::diary}, dir_.string());
  ForkedExecutor workers(forked(3), builder, g_no_interrupts, g_no_hooks);
  const std::vector<std::string> keys{"/p/log/a.log", "/p/log/a.log", "/p/log/b.log"};
  CellQueue queue([&](std::size_t i) { return keys.at(i); });
  for (std::size_t i = 0; i < keys.size(); ++i) queue.add();
  run_cells(
      workers,
      [&]() -> std::optional<std::size_t> {
        const std::optional<std::size_t> next = queue.next();
        if (next) queue.building(*next);
        return next;
      },
      [&](CellDone& done) {
        EXPECT_EQ(done.result.kind, Kind::built);
        queue.done(done.index);
      });
  std::ifstream diary(dir_ / "diary");
  std::vector<std::string> lines;
  for (std::string line; std::getline(diary, line);) lines.push_back(line);
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_LT(at("end 0"), at("start 1"));
  EXPECT_LT(at("start 2"), at("end 0"));
  EXPECT_FALSE(queue.pending());
}

TEST(InProcessExecutor, AbortedItHasNothingToGive) {
  ScriptedBuilder builder({Act::build, Act::build});
  InProcessExecutor serial(builder);
  serial.start(0);
  EXPECT_FALSE(serial.can_take_more());
  std::vector<CellDone> ends;
  drain(serial, [&](CellDone& done) { ends.push_back(done); });
  EXPECT_TRUE(ends.empty());  // the started cell was not built: in-process, nothing runs outside wait()
  EXPECT_FALSE(serial.can_take_more());
}

TEST(LostResult, SaysHowTheBuilderWentAway) {
  const CellResult died = lost_result("it died", false);
  EXPECT_EQ(died.kind, Kind::failed);
  EXPECT_EQ(died.error_type, "WorkerDied");
  EXPECT_EQ(died.error_message, "it died");
  const CellResult stopped = lost_result("it was killed", true);
  EXPECT_EQ(stopped.kind, Kind::interrupted);
  EXPECT_EQ(stopped.error_type, "KeyboardInterrupt");
}

}  // namespace
