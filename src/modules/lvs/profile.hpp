// Stage timings of one check, for PHOTONYX_LVS_PROFILE.
//
// With the environment variable PHOTONYX_LVS_PROFILE=1 a call writes the seconds each stage took
// to the current sys.stderr, one line per stage, "photonyx lvs profile: <stage> <seconds> s, peak
// <MiB> MiB" (the process's peak resident memory at the end of the stage), for the stages l2n (the
// layout library's extraction), walk (reading the netlist and the instances), records (pairing,
// dissolving, the layout record), yaml (reading the reference file into a tree), reference (its
// normalisation), compare, the stages of the added checks (checks: components and ports; joints:
// reading the child cells' ports and checking the joints; settings: comparing the instances'
// settings, which the walk read), report and total. A stage timed more
// than once (two steps of one stage) is one line, with the sum.
//
//   Profile profile;             // reads PHOTONYX_LVS_PROFILE once
//   ...; profile.lap("walk");    // the time since the previous lap goes to "walk"
//   profile.write_to_stderr();   // nothing when profiling is off
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace photonyx::lvs {

class Profile {
 public:
  Profile();
  void lap(const char* stage);
  // In the order the stages first appeared, then the total.
  void write_to_stderr() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Stage {
    std::string name;
    double seconds;
    double peak_mib;  // the process's peak resident memory at the end of the stage
  };
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_;
  std::vector<Stage> stages_;
};

}  // namespace photonyx::lvs
