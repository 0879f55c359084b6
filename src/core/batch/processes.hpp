// Facts about processes that a batch run reports: how many processors it may use, and how a worker
// process ended, in words for a cell's log.
//
//   usable_cores()                     // 4 under `taskset -c 0-3`
//   signal_text(11)                    // "SIGSEGV: Segmentation fault"
//   ending_text(status)                // "killed by signal 9 (SIGKILL: Killed)"
#pragma once

#include <cstddef>
#include <string>

namespace photonyx::batch {

// The number of processors this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

// "<name>: <description>" of a signal number, the name as Python's signal.Signals gives it
// ("SIGSEGV"), or "signal N" for a number it does not name.
std::string signal_text(int number);

// How a process with the wait status `status` ended: "killed by signal N (SIGX: ...)", or "it
// ended with exit status N before it reported the cell's outcome", or "" when it did neither.
std::string ending_text(int status);

}  // namespace photonyx::batch
