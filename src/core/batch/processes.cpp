/*
 * Asks the system how many processors are usable and turns signal numbers and wait statuses into
 * words. ending_text decodes a status and leaves the naming of a signal to signal_text, which
 * looks in a fixed table and adds the system's description.
 */
#include "core/batch/processes.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace photonyx::batch {
namespace {

struct SignalName {
  int number;
  const char* name;
};

// The names Python's signal.Signals gives, by this platform's numbers. Where two names share a
// number, Python names it as here: SIGABRT (not SIGIOT), SIGCHLD (not SIGCLD), SIGIO (not SIGPOLL).
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the caller. The call fails when the kernel's mask is larger than cpu_set_t;
  // the count of online processors then serves, although it ignores affinity.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::string signal_text(int number) {
  std::string name = "signal " + std::to_string(number);
  // The real-time limits are tested here because the C library may compute them at run time, which
  // rules them out of a constexpr table. Numbers between them keep "signal N".
  if (number == SIGRTMIN) {
    name = "SIGRTMIN";
  } else if (number == SIGRTMAX) {
    name = "SIGRTMAX";
  } else {
    for (const SignalName& known : kSignalNames) {
      if (known.number != number) continue;
      name = known.name;
      break;
    }
  }
  // The text may lie in a buffer that a later strsignal call overwrites, so it is copied into the
  // result at once.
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
  // A stopped or continued process has not ended, so there is nothing to say.
  return {};
}

}  // namespace photonyx::batch
