// How a core step that may wait or run long lets the host stop it.
//
// The core has no signals of its own: it asks the host, now and then, whether to go on. The host
// (src/host/signals.hpp) runs the process's signal handlers there and throws when one asks to stop
// (a Ctrl-C), and runs the core's blocking waits as it runs its own blocking calls. Whatever the
// host throws goes through the core unchanged; the core only makes sure that nothing stays open.
//
//   struct Polite : photonyx::Interrupts {
//     void check() override { if (stop_requested()) throw Stopped(); }
//   };
//   Polite polite;
//   std::string bytes = photonyx::yaml::read_file("ref.yml", {.interrupts = &polite});
#pragma once

#include <functional>

namespace photonyx {

class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // Returns when the step may go on; throws the host's own error when it must stop.
  virtual void check() = 0;
  // Runs `wait`, a call that may block for a while (a poll() of a few tenths of a second), as the
  // host runs blocking calls: without its global lock, say. Returns what `wait` returns.
  virtual int blocking(const std::function<int()>& wait) { return wait(); }
};

}  // namespace photonyx
