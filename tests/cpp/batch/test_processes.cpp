// How a worker's end reads in a cell's log: signal names as Python's signal.Signals gives them,
// with the C library's description, and the wait statuses of real children.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/batch/processes.hpp"

namespace {

using namespace photonyx::batch;

TEST(Processes, SignalsAreNamedAsPythonNamesThem) {
  const std::vector<std::pair<int, std::string>> cases{
      {SIGSEGV, "SIGSEGV: Segmentation fault"},
      {SIGKILL, "SIGKILL: Killed"},
      {SIGTERM, "SIGTERM: Terminated"},
      {SIGABRT, "SIGABRT: Aborted"},       // also SIGIOT
      {SIGCHLD, "SIGCHLD: Child exited"},  // also SIGCLD
      {SIGIO, "SIGIO: I/O possible"},      // also SIGPOLL, the C library's own name for it
      {SIGRTMIN, "SIGRTMIN: Real-time signal 0"},
      {SIGRTMIN + 1, "signal " + std::to_string(SIGRTMIN + 1) + ": Real-time signal 1"},  // Python names none
      {SIGRTMAX, "SIGRTMAX: Real-time signal " + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(signal_text(number), text) << number;
}

// The wait status of a child that runs `end`.
template <class End>
int status_of(End end) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    end();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(Processes, HowAChildEnded) {
  EXPECT_EQ(ending_text(status_of([] { ::_exit(3); })),
            "it ended with exit status 3 before it reported the cell's outcome");
  EXPECT_EQ(ending_text(status_of([] { ::raise(SIGKILL); })), "killed by signal 9 (SIGKILL: Killed)");
  EXPECT_EQ(ending_text(status_of([] {})), "it ended with exit status 0 before it reported the cell's outcome");
}

TEST(Processes, UsableCoresAreThoseOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_GE(usable_cores(), 1u);
}

}  // namespace
