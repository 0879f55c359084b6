// Benchmark of the pairing by structure (core/lvs/topology.hpp) beside the named check's own
// comparison, on generated records of 10^3..10^6 instances, and print one table row per size,
// layout and stage.
//
//   photonyx_topology_bench [sizes...]        e.g. photonyx_topology_bench 1000 1000000
//
// Layouts, as bench_lvs.py draws them:
//   chain  rows of 100 two-port waveguides end to end, the first of every tenth row on a cell port
//          (so nine rows in ten are alike and only a choice tells them apart)
//   mesh   three-port splitters, each output joined to a waveguide that leads to the input of a
//          splitter of the next column, the first column on cell ports
// The reference is the layout record with every instance renamed at random and about 1% changed
// (0.25% of the instances left out, 0.25% added, 0.25% of the nets left out, 0.25% added).
// Stages: "compare (names)" is compare_records on the layout as it is: the named check's
// comparison, for scale; "pair" is pair_records, "rename" rename_instances, "compare (paired)"
// compare_records after them. The pairing must leave no more than the edits' differences: the run
// fails when it leaves many more unpaired instances than the edits made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/lvs/compare.hpp"
#include "core/lvs/record.hpp"
#include "core/lvs/topology.hpp"

namespace {

using namespace photonyx;
using namespace photonyx::lvs;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Plain {
  std::vector<std::pair<std::string, std::string>> instances;  // name, component
  std::vector<std::pair<std::string, std::string>> nets;
  std::vector<std::pair<std::string, std::string>> ports;
};

Plain chain(std::size_t n) {
  Plain p;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = i / 100, column = i % 100;
    const std::string name = "w" + std::to_string(i);
    p.instances.emplace_back(name, "wg");
    if (column > 0) p.nets.emplace_back("w" + std::to_string(i - 1) + ",o2", name + ",o1");
    if (column == 0 && row % 10 == 0) p.ports.emplace_back("in" + std::to_string(row), name + ",o1");
  }
  return p;
}

Plain mesh(std::size_t n) {
  Plain p;
  const std::size_t rows = 200;
  const std::size_t columns = std::max<std::size_t>(1, n / (3 * rows));
  auto s = [](std::size_t c, std::size_t r) { return "s" + std::to_string(c) + "_" + std::to_string(r); };
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      p.instances.emplace_back(s(c, r), "splitter");
      if (c == 0) p.ports.emplace_back("in" + std::to_string(r), s(c, r) + ",o1");
      if (c + 1 == columns) continue;
      for (int k = 0; k < 2; ++k) {
        const std::string w = "w" + std::to_string(c) + "_" + std::to_string(r) + "_" + std::to_string(k);
        p.instances.emplace_back(w, "wg");
        p.nets.emplace_back(s(c, r) + (k == 0 ? ",o2" : ",o3"), w + ",o1");
        // Output k of row r feeds row (r + k) mod rows of the next column; the second input of each
        // splitter is left to the other output, so that every net joins two ports.
        if (k == 0) p.nets.emplace_back(w + ",o2", s(c + 1, r) + ",o1");
      }
    }
  }
  return p;
}

Value record_of(const Plain& p, const std::unordered_map<std::string, std::string>* to) {
  auto name = [&](const std::string& n) { return to == nullptr ? n : to->at(n); };
  auto end = [&](const std::string& e) {
    const auto comma = e.find(',');
    return name(e.substr(0, comma)) + e.substr(comma);
  };
  Value r = new_lvs_mapping();
  Mapping& top = r.as_mapping();
  for (const auto& [n, c] : p.instances) {
    top.find("instances")->as_mapping().insert_or_assign(Value::text(name(n)), make_instance_entry(c));
  }
  for (const auto& [a, b] : p.nets) top.find("nets")->as_sequence().push_back(*make_net_entry({end(a), end(b)}));
  for (const auto& [port, e] : p.ports) top.find("ports")->as_sequence().push_back(make_port_entry({port, end(e)}));
  sort_lvs_mapping(r);
  return r;
}

// About 1% changed, as bench_lvs.py's reference is.
Plain edited(Plain p, std::mt19937& rng, std::size_t& removed) {
  const std::size_t quarter = std::max<std::size_t>(1, p.instances.size() / 400);
  std::shuffle(p.instances.begin(), p.instances.end(), rng);
  removed = quarter;
  std::vector<std::string> kept;
  for (std::size_t k = quarter; k < p.instances.size(); ++k) kept.push_back(p.instances[k].first);
  p.instances.erase(p.instances.begin(), p.instances.begin() + static_cast<std::ptrdiff_t>(quarter));
  for (std::size_t k = 0; k < quarter; ++k) p.instances.emplace_back("ghost" + std::to_string(k), "wg");
  std::unordered_map<std::string, bool> alive;
  for (const auto& n : kept) alive[n] = true;
  std::vector<std::pair<std::string, std::string>> nets;
  const std::size_t net_quarter = std::max<std::size_t>(1, p.nets.size() / 400);
  std::shuffle(p.nets.begin(), p.nets.end(), rng);
  for (std::size_t k = net_quarter; k < p.nets.size(); ++k) {
    const auto& [a, b] = p.nets[k];
    if (alive.count(a.substr(0, a.find(','))) && alive.count(b.substr(0, b.find(',')))) nets.push_back(p.nets[k]);
  }
  for (std::size_t k = 0; k < net_quarter; ++k) {
    nets.emplace_back(kept[rng() % kept.size()] + ",o2", kept[rng() % kept.size()] + ",o1");
  }
  p.nets = std::move(nets);
  std::erase_if(p.ports, [&](const auto& e) { return !alive.count(e.second.substr(0, e.second.find(','))); });
  return p;
}

void row(const char* layout, std::size_t n, const char* stage, double seconds, const std::string& note) {
  std::printf("| %-6s | %9zu | %-17s | %9.1f | %s\n", layout, n, stage, seconds * 1e3, note.c_str());
}

bool run(const char* layout, std::size_t n) {
  const Plain plain = std::string(layout) == "chain" ? chain(n) : mesh(n);
  std::mt19937 rng(static_cast<unsigned>(n));
  std::size_t removed = 0;
  const Plain reference_plain = edited(plain, rng, removed);
  std::unordered_map<std::string, std::string> to;
  std::vector<std::string> names;
  for (const auto& [name, component] : reference_plain.instances) names.push_back(name);
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (std::size_t i = 0; i < names.size(); ++i) to.emplace(names[i], "r" + shuffled[i]);
  const Value reference = record_of(reference_plain, &to);
  const Value named_reference = record_of(reference_plain, nullptr);
  Value layout_record = record_of(plain, nullptr);

  auto start = Clock::now();
  const DiffResult by_name = compare_records(named_reference, layout_record);
  row(layout, plain.instances.size(), "compare (names)", since(start),
      std::to_string(by_name.dictionary_item_added.size() + by_name.dictionary_item_removed.size() +
                     by_name.iterable_item_added.size() + by_name.iterable_item_removed.size()) +
          " differences, names kept");
  start = Clock::now();
  const topology::RecordPairing pairing = topology::pair_records(reference, layout_record, {}, {});
  const double pair_seconds = since(start);
  std::size_t unpaired = 0;
  for (const std::uint32_t p : pairing.pairing.partner) unpaired += p == topology::kUnpaired ? 1 : 0;
  row(layout, plain.instances.size(), "pair", pair_seconds,
      std::to_string(unpaired) + " unpaired (" + std::to_string(removed) + " removed), " +
          std::to_string(pairing.pairing.choices) + " choices" + (pairing.pairing.stopped ? ", stopped" : ""));
  start = Clock::now();
  topology::rename_instances(layout_record, pairing.renames);
  row(layout, plain.instances.size(), "rename", since(start), std::to_string(pairing.renames.size()) + " renamed");
  start = Clock::now();
  const DiffResult paired = compare_records(reference, layout_record);
  row(layout, plain.instances.size(), "compare (paired)", since(start),
      std::to_string(paired.dictionary_item_added.size() + paired.dictionary_item_removed.size() +
                     paired.iterable_item_added.size() + paired.iterable_item_removed.size()) +
          " differences under the reference's names");
  // Far more unpaired instances than the edits removed is a pairing that cascades.
  return unpaired <= 4 * removed + 16;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  std::printf("| %-6s | %9s | %-17s | %9s | %s\n", "layout", "instances", "stage", "time ms", "note");
  std::printf("|:-------|----------:|:------------------|----------:|:-----\n");
  bool ok = true;
  for (const char* layout : {"chain", "mesh"}) {
    for (const std::size_t n : sizes) ok &= run(layout, n);
  }
  return ok ? 0 : 1;
}
