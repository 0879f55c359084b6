#include "core/batch/forked_executor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "core/batch/files.hpp"
#include "core/batch/processes.hpp"
#include "core/batch/wire.hpp"
#include "core/common/errors.hpp"

namespace photonyx::batch {
namespace {

using Clock = std::chrono::steady_clock;

// How often this process, waiting for results, asks whether it is interrupted.
constexpr int kPollMilliseconds = 200;
// How often it looks for the stopped workers' results during the grace period.
constexpr int kStopPollMilliseconds = 100;

bool sigpipe_is_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void close_ends(int& commands, int& results) {
  if (commands >= 0) ::close(commands);
  if (results >= 0) ::close(results);
  commands = results = -1;
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ForkedExecutor::ForkedExecutor(const ForkedSettings& settings, CellBuilder& builder, Interrupts& interrupts,
                               ForkHooks& hooks)
    : settings_(settings),
      builder_(builder),
      interrupts_(interrupts),
      hooks_(hooks),
      sigpipe_ignored_(sigpipe_is_ignored()) {
  settings_.jobs = std::max<std::size_t>(settings_.jobs, 1);
}

ForkedExecutor::~ForkedExecutor() {
  for (Worker& w : workers_) {
    if (!w.alive()) continue;
    ::kill(w.pid, SIGKILL);
    close_ends(w.commands, w.results);
    int status = 0;
    reap(w.pid, status);
  }
}

std::size_t ForkedExecutor::building() const {
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.cell.has_value(); }));
}

std::size_t ForkedExecutor::workers() const {
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.alive(); }));
}

bool ForkedExecutor::can_take_more() const { return !aborting_ && building() + unassigned_.size() < settings_.jobs; }

void ForkedExecutor::start(std::size_t index) {
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    throw photonyx::ValueError("cell " + std::to_string(index) + " is past the last one worker processes can build");
  }
  unassigned_.push_back(index);
  dispatch();
}

// Idle workers take the waiting cells first; then, while there is room, new ones are forked. A
// retiring worker still counts until it is gone, so no more than `jobs` workers are ever alive.
void ForkedExecutor::dispatch() {
  std::erase_if(workers_, [](const Worker& w) { return !w.alive(); });
  for (Worker& w : workers_) {
    if (unassigned_.empty()) return;
    if (w.cell || w.retiring) continue;
    const std::size_t index = unassigned_.front();
    unassigned_.pop_front();
    hand_out(w, index);
  }
  while (!unassigned_.empty() && workers_.size() < settings_.jobs) {
    const std::size_t index = unassigned_.front();
    unassigned_.pop_front();
    fork_worker(index);
  }
}

// Writes to a pipe whose reader may be gone: that is EPIPE here, never a SIGPIPE that kills this
// process. Python ignores the signal anyway; a process that does not gets it blocked for the write,
// and one that the write raised is taken back.
bool ForkedExecutor::write_all(int fd, const std::string& data) const noexcept {
  sigset_t pipe_signal;
  sigset_t saved;
  bool masked = false;
  bool pending_before = false;
  if (!sigpipe_ignored_) {
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pending_before = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved) == 0;
  }
  bool written = true;
  int error = 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      written = false;
      error = errno;
      break;
    }
  }
  if (masked) {
    if (!written && error == EPIPE && !pending_before) {
      const timespec now{};
      while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  return written;
}

void ForkedExecutor::hand_out(Worker& w, std::size_t index) {
  if (write_all(w.commands, wire::encode_index(static_cast<std::uint32_t>(index)))) {
    w.cell = index;
    return;
  }
  // The worker is gone before it could take the cell: another one builds it. Its end of the
  // results pipe shows it gone.
  unassigned_.push_front(index);
  w.retiring = true;
}

void ForkedExecutor::fork_worker(std::size_t index) {
  int commands[2];
  int results[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) throw OsError(errno);
  if (::pipe2(results, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    throw OsError(error);
  }
  hooks_.before_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    hooks_.after_fork_in_child();
    // The other workers' pipes are the run's: a worker holding one would keep that worker from
    // seeing its end, and the run from seeing that worker die.
    for (Worker& w : workers_) close_ends(w.commands, w.results);
    ::close(commands[1]);
    ::close(results[0]);
    serve(commands[0], results[1]);
  }
  const int error = errno;
  hooks_.after_fork_in_parent();
  ::close(commands[0]);
  ::close(results[1]);
  if (pid < 0) {
    ::close(commands[1]);
    ::close(results[0]);
    throw OsError(error);
  }
  Worker w;
  w.pid = pid;
  w.commands = commands[1];
  w.results = results[0];
  workers_.push_back(std::move(w));
  hand_out(workers_.back(), index);
}

// ---- a worker ------------------------------------------------------------------------------

// The next cell to build, from the run; false at the end of the work (the run closed the pipe) or
// when the worker is interrupted while it waits, which ends it quietly.
bool ForkedExecutor::read_index(int fd, std::uint32_t& index) {
  unsigned char bytes[wire::kIndexBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      try {
        interrupts_.check();
        continue;
      } catch (...) {  // NOLINT(bugprone-empty-catch): an interruption between cells ends the worker
      }
    }
    return false;
  }
  index = wire::decode_index(bytes);
  return true;
}

// The worker's life: it never returns into the frames of the run it was forked in.
void ForkedExecutor::serve(int commands, int results) noexcept {
  std::size_t built = 0;
  try {
    std::uint32_t index = 0;
    while (read_index(commands, index)) {
      CellResult result;
      bool last = ++built >= settings_.cells_per_worker;
      try {
        result = builder_.build(index);
      } catch (...) {
        // What the cell's build let pass ends the worker, after the run has heard of it.
        result = builder_.escaped(std::current_exception());
        last = true;
      }
      if (!write_all(results, wire::encode_result(index, result, last)) || last) break;
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): whatever it is, the worker ends; the run sees it go
  }
  ::_exit(0);
}

// ---- waiting for results -------------------------------------------------------------------

std::optional<CellDone> ForkedExecutor::wait() {
  for (;;) {
    if (!ready_.empty()) {
      CellDone done = std::move(ready_.front());
      ready_.pop_front();
      return done;
    }
    if (aborting_) {
      if (!stop_step()) return std::nullopt;
      continue;
    }
    dispatch();
    if (building() == 0 && unassigned_.empty()) {
      release_idle();
      return std::nullopt;
    }
    poll_results(kPollMilliseconds);
    interrupts_.check();
  }
}

// Waits up to `milliseconds` for results and takes in those that came.
void ForkedExecutor::poll_results(int milliseconds) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i].alive()) continue;
    fds.push_back({workers_[i].results, POLLIN, 0});
    owners.push_back(i);
  }
  if (fds.empty()) return;
  const int ready = interrupts_.blocking([&] { return ::poll(fds.data(), fds.size(), milliseconds); });
  if (ready < 0) {
    if (errno == EINTR) return;
    throw OsError(errno);
  }
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents != 0) read_from(workers_[owners[k]]);
  }
}

void ForkedExecutor::read_from(Worker& w) {
  char buffer[65536];
  const ssize_t n = ::read(w.results, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    finish(w);
    return;
  }
  w.received.append(buffer, static_cast<std::size_t>(n));
  try {
    // A worker speaks only about the cell it was given, once; anything else on its pipe is a
    // cell's own code writing into it, and the worker can no longer be trusted.
    if (!w.cell) throw photonyx::RuntimeError("a worker process sent a result while it was building no cell");
    wire::WireResult got;
    while (wire::decode_result(w.received, got, *w.cell)) {
      w.cell.reset();
      if (got.last) w.retiring = true;
      CellDone done;
      done.index = got.index;
      done.result = std::move(got.result);
      ready_.push_back(std::move(done));
      if (!w.received.empty()) throw photonyx::RuntimeError("a worker process sent more than its cell's result");
    }
  } catch (const photonyx::RuntimeError& e) {
    ::kill(w.pid, SIGKILL);
    finish_with(w, std::string("sent the run bytes that are not its cell's result, and was killed: ") + e.what());
  }
}

// The worker has closed its end (or was `killed`): reaps it, and gives back the cell it took with
// it, if any, as lost; as interrupted once the run is stopping.
void ForkedExecutor::finish(Worker& w, bool killed) {
  finish_with(w, killed ? std::string("was killed: it did not stop in time") : std::string());
}

void ForkedExecutor::finish_with(Worker& w, const std::string& ending) {
  close_ends(w.commands, w.results);
  int status = 0;
  reap(w.pid, status);
  const pid_t pid = w.pid;
  w.pid = -1;
  w.received.clear();
  if (!w.cell) return;
  CellDone done;
  done.index = *w.cell;
  done.lost = true;
  w.cell.reset();
  const std::string who = "the worker process (pid " + std::to_string(pid) + ") building this cell ";
  std::string why;
  if (!ending.empty()) {
    why = who + ending;
  } else {
    const std::string how = ending_text(status);
    why = how.empty() ? who + "died" : who + "died: " + how;
  }
  done.result = lost_result(std::move(why), aborting_);
  ready_.push_back(std::move(done));
}

// Every result is in: the workers waiting for more see the end of their pipe and leave.
void ForkedExecutor::release_idle() {
  for (Worker& w : workers_) {
    if (!w.alive() || w.commands < 0) continue;
    ::close(w.commands);
    w.commands = -1;
  }
  for (Worker& w : workers_) {
    if (w.alive()) finish(w);
  }
}

// ---- stopping ------------------------------------------------------------------------------

void ForkedExecutor::abort() noexcept {
  if (aborting_) return;
  aborting_ = true;
  unassigned_.clear();
  for (Worker& w : workers_) {
    if (!w.alive()) continue;
    if (w.cell) ::kill(w.pid, SIGTERM);
    if (w.commands >= 0) ::close(w.commands);
    w.commands = -1;
  }
  deadline_ = Clock::now() + settings_.stop_grace;
}

// One step of the grace period: false once no worker is left.
bool ForkedExecutor::stop_step() noexcept {
  if (workers() == 0) return false;
  if (Clock::now() < deadline_) {
    try {
      poll_results(kStopPollMilliseconds);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the run is ending already; keep collecting
    }
    return true;
  }
  for (Worker& w : workers_) {
    if (!w.alive()) continue;
    ::kill(w.pid, SIGKILL);
    try {
      finish(w, true);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
  return true;
}

}  // namespace photonyx::batch
