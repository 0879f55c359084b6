// The floor of the native reader: a file through libyaml's event parser, nothing built. Prints
// the seconds the parse took, the number of events and the peak memory in MiB.
//   photonyx_yaml_events FILE
#include <yaml.h>

#include <chrono>
#include <cstdio>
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
  if (argc != 2) return 2;
  const std::string data = photonyx::yaml::read_file(argv[1]);
  const auto t0 = std::chrono::steady_clock::now();
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 1;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::size_t events = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return 1;
    const yaml_event_type_t type = event.type;
    yaml_event_delete(&event);
    ++events;
    if (type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&parser);
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%.6f %zu %.1f\n", std::chrono::duration<double>(t1 - t0).count(), events, peak_mib());
  return 0;
}
