// Benchmark of the LVS core alone: build, order and compare records of 10^3..10^6 nets that differ
// in about 1% of their nets, and print one table row per size and stage (time, heap).
//
//   photonyx_core_bench [sizes...]        e.g. photonyx_core_bench 1000 1000000
//
// Stages, in the order a check runs them:
//   layout: build      new_lvs_mapping, make_instance_entry, make_endpoint/make_net_entry per net,
//                      make_port_entry: what the walk over the layout does, without the host
//   layout: sort       sort_lvs_mapping
//   ref: tree          a tree as the host's YAML conversion hands it over (net keys in file order,
//                      endpoints not ordered, instances in file order); not core work, shown for scale
//   ref: normalise     normalise_ref_netlist
//   compare            compare_records(reference, layout), best of three runs
// The differences are known by construction and checked against the result, so a comparison that
// finds too little (or too much) fails the run instead of printing a fast time.
//
// Heap figures come from counting replacements of the global operator new/delete: "heap peak" is
// the most live heap during the stage, "stage +" how far that peak rose above the stage's start.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/lvs/compare.hpp"
#include "core/lvs/record.hpp"

namespace {

std::size_t g_live = 0;
std::size_t g_peak = 0;

void* counted_alloc(std::size_t size, std::size_t alignment) {
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  g_peak = std::max(g_peak, g_live);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

struct Stage {
  Clock::time_point start = Clock::now();
  std::size_t heap_at_start = g_live;
  Stage() { g_peak = g_live; }
};

void row(std::size_t nets, const char* stage, double seconds, std::size_t heap_peak, std::size_t heap_start) {
  std::printf("| %9zu | %-14s | %10.2f | %8.1f | %13.1f | %11.1f |\n", nets, stage, seconds * 1e3,
              seconds * 1e9 / static_cast<double>(nets), static_cast<double>(heap_peak) / kMiB,
              static_cast<double>(heap_peak - heap_start) / kMiB);
}

void finish(std::size_t nets, const char* name, const Stage& s) {
  const double seconds = std::chrono::duration<double>(Clock::now() - s.start).count();
  row(nets, name, seconds, g_peak, s.heap_at_start);
}

std::string numbered(const char* prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// What the two sides hold, generated once per size; the records are built from it in the timed stages.
struct Scenario {
  struct Instance {
    std::string name;
    std::string component;
  };
  std::vector<Instance> layout_instances;  // in walk order
  std::vector<Instance> ref_instances;     // in file order
  std::vector<std::vector<std::string>> layout_nets;
  std::vector<std::vector<std::string>> ref_nets;  // endpoints in file order
  std::vector<std::vector<std::string>> ports;
  // Differences built in, which the comparison must find.
  std::size_t nets_removed = 0;
  std::size_t nets_added = 0;
  std::size_t instances_added = 0;
  std::size_t components_changed = 0;
};

// Instances with three ports each; every net joins two distinct ports, so no net is repeated. About
// 1% of the nets differ: a changed endpoint (one removed and one added net), a net only the reference
// has, or one only the layout has. A tenth as many instances differ (changed component or extra).
Scenario make_scenario(std::size_t n, std::mt19937_64& rng) {
  Scenario s;
  const std::size_t instance_count = std::max<std::size_t>(2, (2 * n + 2) / 3);
  const char* const components[] = {"mmi1x2", "straight", "bend_euler", "taper", "coupler"};
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < instance_count; ++i) {
    const std::string name = numbered("mmi_", i);
    s.ref_instances.push_back({name, components[rng() % 5]});
    for (const char* port : {"o1", "o2", "o3"}) ports.push_back(make_endpoint(name, port));
  }
  std::shuffle(ports.begin(), ports.end(), rng);
  s.layout_instances = s.ref_instances;
  std::shuffle(s.layout_instances.begin(), s.layout_instances.end(), rng);
  std::shuffle(s.ref_instances.begin(), s.ref_instances.end(), rng);

  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> net = {ports[2 * i], ports[2 * i + 1]};
    if (i % 200 == 17) {  // changed endpoint
      s.ref_nets.push_back(net);
      net[rng() % 2] = make_endpoint(numbered("stray_", i), "o1");
      s.layout_nets.push_back(net);
      ++s.nets_removed;
      ++s.nets_added;
    } else if (i % 400 == 51) {  // only in the reference
      s.ref_nets.push_back(net);
      ++s.nets_removed;
    } else if (i % 400 == 251) {  // only in the layout
      s.layout_nets.push_back(net);
      ++s.nets_added;
    } else {
      s.ref_nets.push_back(net);
      if (rng() % 2) std::swap(net[0], net[1]);
      s.layout_nets.push_back(net);
    }
  }
  std::shuffle(s.layout_nets.begin(), s.layout_nets.end(), rng);
  std::shuffle(s.ref_nets.begin(), s.ref_nets.end(), rng);

  for (std::size_t i = 0; i < s.layout_instances.size(); i += 1000) {
    s.layout_instances[i].component += "_v2";
    ++s.components_changed;
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, n / 1000); ++i) {
    s.layout_instances.push_back({numbered("extra_", i), "taper"});
    ++s.instances_added;
  }
  for (std::size_t i = 0; i < 4; ++i) s.ports.push_back({numbered("o", i + 1), ports[ports.size() - 1 - i]});
  return s;
}

Value build_layout(const Scenario& s) {
  Value record = new_lvs_mapping();
  Mapping& top = record.as_mapping();
  Mapping& instances = top.find("instances")->as_mapping();
  instances.reserve(s.layout_instances.size());
  for (const Scenario::Instance& inst : s.layout_instances) {
    instances.insert_or_assign(Value::text(inst.name), make_instance_entry(inst.component));
  }
  Sequence& nets = top.find("nets")->as_sequence();
  nets.reserve(s.layout_nets.size());
  for (const std::vector<std::string>& endpoints : s.layout_nets) {
    if (std::optional<Value> net = make_net_entry(endpoints)) nets.push_back(std::move(*net));
  }
  Sequence& ports = top.find("ports")->as_sequence();
  for (const std::vector<std::string>& collected : s.ports) ports.push_back(make_port_entry(collected));
  return record;
}

// The tree the host's YAML conversion would produce for the reference file.
Value build_loaded_reference(const Scenario& s) {
  Mapping instances;
  instances.reserve(s.ref_instances.size());
  for (const Scenario::Instance& inst : s.ref_instances) {
    Mapping entry;
    entry.insert_or_assign(Value::text("component"), Value::text(inst.component));
    instances.insert_or_assign(Value::text(inst.name), Value::mapping(std::move(entry)));
  }
  Sequence nets;
  nets.reserve(s.ref_nets.size());
  for (const std::vector<std::string>& endpoints : s.ref_nets) {
    Mapping net;
    net.reserve(2);
    net.insert_or_assign(Value::text("p1"), Value::text(endpoints[0]));
    net.insert_or_assign(Value::text("p2"), Value::text(endpoints[1]));
    nets.push_back(Value::mapping(std::move(net)));
  }
  Sequence ports;
  for (const std::vector<std::string>& collected : s.ports) {
    Mapping port;
    port.insert_or_assign(Value::text(collected[0]), Value::text(collected[1]));
    ports.push_back(Value::mapping(std::move(port)));
  }
  Mapping top;
  top.insert_or_assign(Value::text("instances"), Value::mapping(std::move(instances)));
  top.insert_or_assign(Value::text("nets"), Value::sequence(std::move(nets)));
  top.insert_or_assign(Value::text("ports"), Value::sequence(std::move(ports)));
  return Value::mapping(std::move(top));
}

bool check(const char* what, std::size_t got, std::size_t expected) {
  if (got == expected) return true;
  std::fprintf(stderr, "sanity check failed: %s: found %zu, expected %zu\n", what, got, expected);
  return false;
}

bool run(std::size_t n) {
  std::mt19937_64 rng(n);
  const Scenario scenario = make_scenario(n, rng);

  Stage s_build;
  Value layout = build_layout(scenario);
  finish(n, "layout: build", s_build);

  Stage s_sort;
  sort_lvs_mapping(layout);
  finish(n, "layout: sort", s_sort);

  Stage s_tree;
  Value loaded = build_loaded_reference(scenario);
  finish(n, "ref: tree", s_tree);

  Stage s_norm;
  const Value reference = normalise_ref_netlist(std::move(loaded));
  finish(n, "ref: normalise", s_norm);

  double best = 1e30;
  std::size_t best_peak = 0;
  std::size_t start_heap = 0;
  DiffResult diff;
  for (int repeat = 0; repeat < 3; ++repeat) {
    diff = DiffResult();
    const Stage s_cmp;
    diff = compare_records(reference, layout);
    const double seconds = std::chrono::duration<double>(Clock::now() - s_cmp.start).count();
    if (seconds < best) {
      best = seconds;
      best_peak = g_peak;
      start_heap = s_cmp.heap_at_start;
    }
  }
  row(n, "compare", best, best_peak, start_heap);

  bool ok = check("nets removed", diff.iterable_item_removed.size(), scenario.nets_removed);
  ok &= check("nets added", diff.iterable_item_added.size(), scenario.nets_added);
  ok &= check("instances added", diff.dictionary_item_added.size(), scenario.instances_added);
  ok &= check("instances removed", diff.dictionary_item_removed.size(), 0);
  ok &= check("components changed", diff.values_changed.size(), scenario.components_changed);
  ok &= check("type changes", diff.type_changes.size(), 0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};

  std::printf("| %9s | %-14s | %10s | %8s | %13s | %11s |\n", "nets", "stage", "time ms", "ns/net", "heap peak MiB",
              "stage + MiB");
  std::printf("|----------:|:---------------|-----------:|---------:|--------------:|------------:|\n");
  bool ok = true;
  for (const std::size_t n : sizes) ok &= run(n);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nprocess peak RSS: %.1f MiB; differences: ~1%% of the nets, ~0.3%% of the instances\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return ok ? 0 : 1;
}
