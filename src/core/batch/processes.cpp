#include "core/batch/processes.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace photonyx::batch {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::string signal_text(int number) {
  // Python's signal.Signals names the C library's numbers, apart from three: it calls the I/O
  // signal SIGIO where the C library says POLL, and it names the two ends of the real-time range.
  std::string name;
  if (number == SIGIO) {
    name = "SIGIO";
  } else if (number == SIGRTMIN) {
    name = "SIGRTMIN";
  } else if (number == SIGRTMAX) {
    name = "SIGRTMAX";
  } else if (const char* abbreviation = ::sigabbrev_np(number)) {
    name = std::string("SIG") + abbreviation;
  } else {
    name = "signal " + std::to_string(number);
  }
  const char* description = ::strsignal(number);
  return description != nullptr ? name + ": " + description : name;
}

std::string ending_text(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    return "killed by signal " + std::to_string(number) + " (" + signal_text(number) + ")";
  }
  if (WIFEXITED(status)) {
    return "it ended with exit status " + std::to_string(WEXITSTATUS(status)) +
           " before it reported the cell's outcome";
  }
  return {};
}

}  // namespace photonyx::batch
