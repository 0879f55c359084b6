// Benchmark of the native YAML reader: reads each file given, best of `repeat` runs, and prints
// one line per file: path, bytes, seconds to read the file, seconds to parse it into the tree, the
// tree's top-level entry count (a check that something was read) and the peak memory in MiB.
// --marks reads with the source marks the reference netlist's error messages use (load_with_marks),
// so that the two runs show what keeping them costs.
//   photonyx_yaml_bench [--repeat N] [--marks] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/yaml/reader.hpp"

namespace {

// The peak resident memory of this process image in MiB (VmHWM: unlike getrusage's ru_maxrss it
// does not count the parent a process was spawned from).
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  bool marks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--marks") {
      marks = true;
      continue;
    }
    double best_read = 1e30, best_parse = 1e30;
    std::size_t bytes = 0, entries = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string data = photonyx::yaml::read_file(arg);
      const auto t1 = std::chrono::steady_clock::now();
      photonyx::Value v = marks ? photonyx::yaml::load_with_marks(data, arg).value : photonyx::yaml::load(data, arg);
      const auto t2 = std::chrono::steady_clock::now();
      bytes = data.size();
      entries = v.is_mapping() ? v.as_mapping().size() : 0;
      best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count());
      best_parse = std::min(best_parse, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("%s %zu %.6f %.6f %zu %.1f\n", arg.c_str(), bytes, best_read, best_parse, entries, peak_mib());
  }
  return 0;
}
