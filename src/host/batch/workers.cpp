#include "host/batch/workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

using Clock = std::chrono::steady_clock;

// How long workers get to clean up the cells they build when the run is interrupted, before they
// are killed.
constexpr std::chrono::seconds kStopGrace{10};
// How often the parent, waiting for results, looks at the signals Python has received.
constexpr int kPollMilliseconds = 200;

// ---- the results' wire format: length, index, kind, flags, type length, type, message ----------

constexpr std::uint8_t kGdsKept = 1;
constexpr std::uint8_t kPortsKept = 2;
constexpr std::uint8_t kLast = 4;  // the worker ends after this result
constexpr std::size_t kHeader = 4 + 4 + 1 + 1 + 4;

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(k)]);
  return v;
}

std::string encode(std::size_t index, const CellResult& r, bool last) {
  std::string out;
  const std::size_t body = kHeader - 4 + r.error_type.size() + r.error_message.size();
  put32(out, static_cast<std::uint32_t>(body));
  put32(out, static_cast<std::uint32_t>(index));
  out.push_back(static_cast<char>(r.kind));
  out.push_back(static_cast<char>((r.gds_kept ? kGdsKept : 0) | (r.ports_kept ? kPortsKept : 0) | (last ? kLast : 0)));
  put32(out, static_cast<std::uint32_t>(r.error_type.size()));
  out += r.error_type;
  out += r.error_message;
  return out;
}

// Takes one whole result off the front of `buffer`; false when it holds none yet.
bool decode(std::string& buffer, std::size_t& index, CellResult& r, bool& last) {
  if (buffer.size() < 4) return false;
  const std::size_t body = get32(buffer, 0);
  if (buffer.size() < 4 + body) return false;
  index = get32(buffer, 4);
  r.kind = static_cast<CellResult::Kind>(buffer[8]);
  const auto flags = static_cast<std::uint8_t>(buffer[9]);
  r.gds_kept = (flags & kGdsKept) != 0;
  r.ports_kept = (flags & kPortsKept) != 0;
  last = (flags & kLast) != 0;
  const std::size_t type_size = get32(buffer, 10);
  r.error_type = buffer.substr(kHeader, type_size);
  r.error_message = buffer.substr(kHeader + type_size, 4 + body - kHeader - type_size);
  buffer.erase(0, 4 + body);
  return true;
}

bool write_all(int fd, const std::string& data) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void raise_errno() {
  PyErr_SetFromErrno(PyExc_OSError);
  throw nb::python_error();
}

// ---- a worker ------------------------------------------------------------------------------

// The next cell to build, from the parent; false at the end of the work (the parent closed the
// pipe) or when the worker is interrupted while it waits, which ends it quietly.
bool read_index(int fd, std::uint32_t& index) {
  unsigned char bytes[4];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (PyErr_CheckSignals() == 0) continue;
      PyErr_Clear();
    }
    return false;
  }
  index = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

// The worker's life: never returns into the command's frames it was forked in.
[[noreturn]] void serve(int commands, int results, std::size_t limit, const WorkerCallbacks& callbacks) noexcept {
  std::size_t built = 0;
  try {
    std::uint32_t index = 0;
    while (read_index(commands, index)) {
      CellResult result;
      bool last = ++built >= limit;
      try {
        result = callbacks.build(index);
      } catch (nb::python_error& e) {
        result = CellResult();
        result.kind = e.matches(PyExc_Exception) ? CellResult::Kind::escaped : CellResult::Kind::interrupted;
        describe_error(e.value(), result);
        last = true;
      } catch (...) {
        result = CellResult();
        result.kind = CellResult::Kind::escaped;
        describe_error(to_python_error(std::current_exception()).value(), result);
        last = true;
      }
      if (!write_all(results, encode(index, result, last)) || last) break;
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): whatever it is, the worker ends; the parent sees it go
  }
  ::_exit(0);
}

struct Worker {
  pid_t pid = -1;
  int commands = -1;  // the parent's end: cells to build
  int results = -1;   // the parent's end: what they gave
  std::optional<std::size_t> cell;
  std::string received;
  bool retiring = false;
  bool alive() const { return pid > 0; }
};

std::string signal_text(int number) {
  std::string name = "signal " + std::to_string(number);
  try {
    nb::object signals = nb::module_::import_("signal").attr("Signals");
    name = utf8(nb::str(signals(number).attr("name")));
  } catch (nb::python_error&) {  // NOLINT(bugprone-empty-catch): a number Python does not name
  }
  const char* description = ::strsignal(number);
  return description != nullptr ? name + ": " + description : name;
}

// How a worker that was building a cell ended, for that cell's log and record.
std::string death_text(pid_t pid, int status) {
  const std::string who = "the worker process (pid " + std::to_string(pid) + ") building this cell ";
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    return who + "died: killed by signal " + std::to_string(number) + " (" + signal_text(number) + ")";
  }
  if (WIFEXITED(status)) {
    return who + "died: it ended with exit status " + std::to_string(WEXITSTATUS(status)) +
           " before it reported the cell's outcome";
  }
  return who + "died";
}

class Pool {
 public:
  Pool(std::size_t jobs, std::size_t cells_per_worker, const WorkerCallbacks& callbacks)
      : jobs_(jobs), per_worker_(cells_per_worker), callbacks_(callbacks) {}
  ~Pool() {
    for (Worker& w : workers_) {
      if (!w.alive()) continue;
      ::kill(w.pid, SIGKILL);
      close_ends(w);
      int status = 0;
      while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void run() {
    for (;;) {
      compact();
      for (Worker& w : workers_) {
        if (w.cell || w.retiring) continue;
        const std::optional<std::size_t> index = take();
        if (!index) break;
        hand_out(w, *index);
      }
      while (workers_.size() < jobs_) {
        const std::optional<std::size_t> index = take();
        if (!index) break;
        start(*index);
      }
      bool busy = false;
      for (const Worker& w : workers_) busy = busy || w.cell.has_value();
      if (!busy && returned_.empty() && !callbacks_.pending()) break;
      wait(kPollMilliseconds);
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    // Every result is in: the workers that wait for more see the end of their pipe and leave.
    for (Worker& w : workers_) {
      if (!w.alive()) continue;
      ::close(w.commands);
      w.commands = -1;
    }
    for (Worker& w : workers_) {
      if (w.alive()) finish(w);
    }
  }

  // After an interruption of the parent, or an error raised here: workers building a cell are
  // stopped as Ctrl-C stops a serial build (they clean the cell up and report it interrupted), the
  // others leave at the end of their pipe, and one that has not gone after a grace period is
  // killed, its cell recorded as interrupted.
  void stop() noexcept {
    stopping_ = true;
    for (Worker& w : workers_) {
      if (!w.alive()) continue;
      if (w.cell) ::kill(w.pid, SIGTERM);
      if (w.commands >= 0) ::close(w.commands);
      w.commands = -1;
    }
    const Clock::time_point deadline = Clock::now() + kStopGrace;
    while (Clock::now() < deadline && any_alive()) {
      try {
        wait(100);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the run is ending already; keep collecting
      }
    }
    for (Worker& w : workers_) {
      if (!w.alive()) continue;
      ::kill(w.pid, SIGKILL);
      try {
        finish(w, true);
      } catch (...) {  // NOLINT(bugprone-empty-catch)
      }
    }
  }

 private:
  bool any_alive() const {
    for (const Worker& w : workers_) {
      if (w.alive()) return true;
    }
    return false;
  }

  void compact() {
    std::vector<Worker> alive;
    for (Worker& w : workers_) {
      if (w.alive()) alive.push_back(std::move(w));
    }
    workers_ = std::move(alive);
  }

  std::optional<std::size_t> take() {
    if (!returned_.empty()) {
      const std::size_t index = returned_.front();
      returned_.pop_front();
      return index;
    }
    return callbacks_.next();
  }

  void hand_out(Worker& w, std::size_t index) {
    const auto value = static_cast<std::uint32_t>(index);
    std::string bytes;
    put32(bytes, value);
    if (write_all(w.commands, bytes)) {
      w.cell = index;
      return;
    }
    // The worker is gone before it could take the cell: another one builds it. Its end of the
    // results pipe shows it gone.
    returned_.push_front(index);
    w.retiring = true;
  }

  void start(std::size_t index) {
    int commands[2];
    int results[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) raise_errno();
    if (::pipe2(results, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      raise_errno();
    }
    PyOS_BeforeFork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      PyOS_AfterFork_Child();
      // The other workers' pipes are the parent's: a worker holding one would keep that worker from
      // seeing its end, and the parent from seeing that worker die.
      for (const Worker& w : workers_) {
        if (w.commands >= 0) ::close(w.commands);
        if (w.results >= 0) ::close(w.results);
      }
      ::close(commands[1]);
      ::close(results[0]);
      serve(commands[0], results[1], per_worker_, callbacks_);
    }
    const int error = errno;
    PyOS_AfterFork_Parent();
    ::close(commands[0]);
    ::close(results[1]);
    if (pid < 0) {
      ::close(commands[1]);
      ::close(results[0]);
      errno = error;
      raise_errno();
    }
    Worker w;
    w.pid = pid;
    w.commands = commands[1];
    w.results = results[0];
    workers_.push_back(std::move(w));
    hand_out(workers_.back(), index);
  }

  // Waits up to `milliseconds` for results and takes in those that came.
  void wait(int milliseconds) {
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : workers_) {
      if (!w.alive()) continue;
      fds.push_back({w.results, POLLIN, 0});
      owners.push_back(&w);
    }
    if (fds.empty()) return;
    int ready = 0;
    {
      nb::gil_scoped_release unlocked;
      ready = ::poll(fds.data(), fds.size(), milliseconds);
    }
    if (ready < 0) {
      if (errno == EINTR) return;
      raise_errno();
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0) read_from(*owners[k]);
    }
  }

  void read_from(Worker& w) {
    char buffer[65536];
    const ssize_t n = ::read(w.results, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      finish(w);
      return;
    }
    w.received.append(buffer, static_cast<std::size_t>(n));
    std::size_t index = 0;
    CellResult result;
    bool last = false;
    while (decode(w.received, index, result, last)) {
      w.cell.reset();
      if (last) w.retiring = true;
      callbacks_.done(index, result);
    }
  }

  void close_ends(Worker& w) {
    if (w.commands >= 0) ::close(w.commands);
    if (w.results >= 0) ::close(w.results);
    w.commands = w.results = -1;
  }

  // The worker has closed its end (or `killed` it): reaps it, and records the cell it took with it,
  // if any; as interrupted once the run is stopping.
  void finish(Worker& w, bool killed = false) {
    close_ends(w);
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const pid_t pid = w.pid;
    w.pid = -1;
    if (!w.cell) return;
    const std::size_t index = *w.cell;
    w.cell.reset();
    const std::string why = killed ? "the worker process (pid " + std::to_string(pid) +
                                         ") building this cell was killed: it did not stop in time"
                                   : death_text(pid, status);
    callbacks_.lost(index, why, stopping_);
  }

  std::size_t jobs_;
  std::size_t per_worker_;
  const WorkerCallbacks& callbacks_;
  std::vector<Worker> workers_;
  std::deque<std::size_t> returned_;  // cells handed to a worker that was gone
  bool stopping_ = false;
};

}  // namespace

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

void run_workers(std::size_t jobs, std::size_t cells_per_worker, const WorkerCallbacks& callbacks) {
  Pool pool(jobs, cells_per_worker, callbacks);
  try {
    pool.run();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) callbacks.interrupted();
    pool.stop();
    throw;
  } catch (...) {
    pool.stop();
    throw;
  }
}

}  // namespace photonyx::host::batch
