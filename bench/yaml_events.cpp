// The floor of the native reader: a file through libyaml's event parser, nothing built. Prints
// the seconds the parse took and the number of events.
//   photonyx_yaml_events FILE
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/yaml/reader.hpp"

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
  std::printf("%.6f %zu\n", std::chrono::duration<double>(t1 - t0).count(), events);
  return 0;
}
