// The host modules the optical check needs, imported when a module loads (a missing one fails the
// load) and kept for the life of the process. Their attributes are looked up at call time.
//
//   lvs::load_host_modules();                              // in the module's init
//   nb::object kdb = lvs::host_modules().maskwright.attr("kdb");
#pragma once

#include <nanobind/nanobind.h>

namespace photonyx::lvs {

namespace nb = nanobind;

struct HostModules {
  nb::object maskwright;   // the layout library; lyk (the cell library), kdb and rdb through it
  nb::object yaml_load;    // yaml.load
  nb::object yaml_loader;  // yaml.CSafeLoader when PyYAML has its C reader, else yaml.SafeLoader
  nb::object yaml_dump;    // yaml.safe_dump
  nb::object open;         // builtins.open
};

void load_host_modules();
const HostModules& host_modules();

}  // namespace photonyx::lvs
