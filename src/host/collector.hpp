// A pause of Python's cyclic garbage collector for one scope.
//
// A bulk read (10^5 netlist objects, a YAML document of 10^5 entries) allocates millions of
// short-lived Python objects. Each allocation counts towards the collector's thresholds, and in a
// process that holds a large layout every collection of the older generations walks all of it: in
// the check's benchmark that took a third of the time of reading the reference. Reference counting
// frees what these reads make; only objects in reference cycles wait for the collector, which runs
// again as soon as the scope ends.
//
//   {
//     host::CollectorPause pause;   // gc.disable(), if it was enabled
//     ...                           // the bulk read
//   }                               // gc.enable() again, on every path
#pragma once

#include <Python.h>

namespace photonyx::host {

class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace photonyx::host
