/*
 * Times the stages of one check when the environment asks for it. The constructor reads the switch
 * and starts the clock, each lap charges the time since the previous one to a named stage, and the
 * writer prints the sums. With the switch off, lap and the writer return at once.
 */
#include "modules/lvs/profile.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/platform.hpp"

namespace photonyx::lvs {
namespace {

namespace nb = nanobind;

// The peak resident memory of the process so far (Linux reports ru_maxrss in KiB).
double peak_memory_mib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool profiling_requested() {
  const char* value = std::getenv("PHOTONYX_LVS_PROFILE");
  // Only an unset or empty variable and exactly "0" mean off; "false" would turn profiling on.
  return value != nullptr && std::strcmp(value, "") != 0 && std::strcmp(value, "0") != 0;
}

}  // namespace

Profile::Profile() : enabled_(profiling_requested()) {
  if (enabled_) start_ = last_ = Clock::now();
}

void Profile::lap(const char* stage) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  const double peak = peak_memory_mib();
  for (Stage& s : stages_) {
    if (s.name == stage) {
      s.seconds += seconds;
      // Replaced, not added: the process's peak never falls, so the latest reading is the highest.
      s.peak_mib = peak;
      return;
    }
  }
  stages_.push_back({stage, seconds, peak});
}

void Profile::write_to_stderr() const {
  if (!enabled_) return;
  nb::object stream = host::standard_error();
  char line[128];
  auto write = [&](const std::string& stage, double seconds, double peak) {
    std::snprintf(line, sizeof line, "photonyx lvs profile: %s %.6f s, peak %.1f MiB\n", stage.c_str(), seconds, peak);
    host::write_text(stream, line);
  };
  for (const Stage& s : stages_) write(s.name, s.seconds, s.peak_mib);
  // The total ends at the last lap, not now, so it matches the sum of the stages.
  write("total", std::chrono::duration<double>(last_ - start_).count(), peak_memory_mib());
}

}  // namespace photonyx::lvs
