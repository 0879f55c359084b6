#include "core/lvs/topology.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/common/errors.hpp"
#include "core/common/value.hpp"
#include "core/lvs/mismatches.hpp"
#include "core/lvs/record.hpp"

namespace photonyx::lvs::topology {
namespace {

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  // splitmix64 of the combination: colours are compared by these hashes, so they must spread well.
  std::uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Entry {
  std::uint32_t port;
  std::uint32_t partner;  // instance or kAnchor
  std::uint32_t partner_port;
};

// One side's links per instance (compressed rows), sorted by (port, partner port), and its anchors.
struct Graph {
  std::vector<std::size_t> first;
  std::vector<Entry> entries;
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> anchors;

  std::size_t size() const { return first.size() - 1; }
  std::span<const Entry> of(std::uint32_t i) const {
    return std::span<const Entry>(entries).subspan(first[i], first[i + 1] - first[i]);
  }
  std::size_t degree(std::uint32_t i) const { return first[i + 1] - first[i]; }
};

Graph make_graph(const Side& side, const char* which) {
  const std::size_t n = side.names.size();
  if (side.components.size() != n) {
    throw ValueError(std::string("the ") + which + " side has " + std::to_string(n) + " names but " +
                     std::to_string(side.components.size()) + " components");
  }
  Graph g;
  std::vector<std::size_t> count(n + 1, 0);
  auto check = [&](std::uint32_t i) {
    if (i >= n) throw ValueError(std::string("a link of the ") + which + " side names no instance of it");
  };
  for (const Link& l : side.links) {
    check(l.a);
    ++count[l.a];
    if (l.b != kAnchor) {
      check(l.b);
      ++count[l.b];
    }
  }
  g.first.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) g.first[i + 1] = g.first[i] + count[i];
  g.entries.resize(g.first[n]);
  std::vector<std::size_t> fill(g.first.begin(), g.first.end() - 1);
  for (const Link& l : side.links) {
    g.entries[fill[l.a]++] = {l.a_port, l.b, l.b_port};
    if (l.b != kAnchor) {
      g.entries[fill[l.b]++] = {l.b_port, l.a, l.a_port};
    } else {
      g.anchors[l.b_port].emplace_back(l.a, l.a_port);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::sort(g.entries.begin() + static_cast<std::ptrdiff_t>(g.first[i]),
              g.entries.begin() + static_cast<std::ptrdiff_t>(g.first[i + 1]), [](const Entry& x, const Entry& y) {
                return std::tie(x.port, x.partner_port) < std::tie(y.port, y.partner_port);
              });
  }
  return g;
}

class Matcher {
 public:
  Matcher(const Side& layout, const Side& reference, const Limits& limits)
      : ls_(layout),
        rs_(reference),
        limits_(limits),
        lg_(make_graph(layout, "layout")),
        rg_(make_graph(reference, "reference")) {
    pl_.assign(lg_.size(), kUnpaired);
    pr_.assign(rg_.size(), kUnpaired);
  }

  Pairing run() {
    refine_colours();
    seed_by_anchors();
    propagate();
    seed_by_unique_colours();
    propagate();
    relax();
    pair_equal_names();
    refine_leftovers();
    seed_leftovers();
    // What the seeds and choices paired leaves the rest of a cut piece beside a pair that lacks
    // the cut link: refined again without that link, it may find its counterpart.
    // A seed held by a link to a pair goes first, the finest colours first: a piece one instance
    // longer than its counterpart (the other side removed an instance at its cut) looks, at its
    // cut end, like the counterpart's free end, and paired from there it would be shifted by one
    // against what its far end, still joined, says. After each seed the leftovers are refined
    // again. A piece free at both ends pairs by its free end last.
    for (int again = 0; again < kLeftoverPasses; ++again) {
      refine_leftovers(true);
      bool any = false;
      for (const bool held : {true, false}) {
        for (std::size_t kept = left_l_.size(); !any && kept-- > 1;) any = seed_round(kept, held);
        if (any) break;
      }
      if (!any) break;
    }
    choose_in_groups();
    seed_by_weaker_colours();
    pair_remnants();
    repair();
    Pairing out;
    out.partner = std::move(pl_);
    out.choices = choices_;
    out.stopped = stopped_;
    out.paired_unsearched = unsearched_;
    return out;
  }

 private:
  // 1. Colours, shared between the sides: a colour id means the same neighbourhood on both.
  void refine_colours() {
    cl_ = ls_.components;
    cr_ = rs_.components;
    std::vector<std::uint64_t> parts;
    for (std::size_t round = 0; round < limits_.refinement_rounds; ++round) {
      std::unordered_map<std::uint64_t, std::uint32_t> ids;
      ids.reserve(cl_.size() + cr_.size());
      auto next = [&](const Graph& g, const std::vector<std::uint32_t>& colour, std::vector<std::uint32_t>& out) {
        out.resize(colour.size());
        for (std::uint32_t i = 0; i < colour.size(); ++i) {
          parts.clear();
          for (const Entry& e : g.of(i)) {
            const std::uint64_t partner =
                e.partner == kAnchor ? (0x8000000000000000ULL | e.partner_port) : colour_of(e.partner, colour);
            parts.push_back(mix(mix(e.port, e.partner_port), partner));
          }
          std::sort(parts.begin(), parts.end());
          std::uint64_t h = mix(0x5EED, colour[i]);
          for (const std::uint64_t p : parts) h = mix(h, p);
          out[i] = ids.try_emplace(h, static_cast<std::uint32_t>(ids.size())).first->second;
        }
      };
      std::vector<std::uint32_t> nl, nr;
      next(lg_, cl_, nl);
      next(rg_, cr_, nr);
      const bool stable = ids.size() == distinct_;
      distinct_ = ids.size();
      history_l_.push_back(std::move(cl_));
      history_r_.push_back(std::move(cr_));
      cl_ = std::move(nl);
      cr_ = std::move(nr);
      if (stable) break;
    }
  }
  static std::uint64_t colour_of(std::uint32_t i, const std::vector<std::uint32_t>& colour) { return colour[i]; }

  void pair(std::uint32_t a, std::uint32_t r) {
    pl_[a] = r;
    pr_[r] = a;
    queue_.push_back(a);
    fresh_.push_back(a);
  }
  bool free_pair(std::uint32_t a, std::uint32_t r) const { return pl_[a] == kUnpaired && pr_[r] == kUnpaired; }

  // 2. Seeds.
  void seed_by_anchors() {
    std::vector<std::uint32_t> order;
    for (const auto& entry : lg_.anchors) order.push_back(entry.first);
    std::sort(order.begin(), order.end());
    for (const std::uint32_t anchor : order) {
      const auto& on_layout = lg_.anchors.find(anchor)->second;
      const auto found = rg_.anchors.find(anchor);
      if (found == rg_.anchors.end() || on_layout.size() != 1 || found->second.size() != 1) continue;
      const auto [a, a_port] = on_layout.front();
      const auto [r, r_port] = found->second.front();
      if (a_port == r_port && ls_.components[a] == rs_.components[r] && free_pair(a, r)) pair(a, r);
    }
  }

  void seed_by_unique_colours() {
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> count;  // colour -> (l, r) counts
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> member;
    for (std::uint32_t i = 0; i < cl_.size(); ++i) {
      if (pl_[i] != kUnpaired) continue;
      ++count[cl_[i]].first;
      member[cl_[i]].first = i;
    }
    for (std::uint32_t i = 0; i < cr_.size(); ++i) {
      if (pr_[i] != kUnpaired) continue;
      ++count[cr_[i]].second;
      member[cr_[i]].second = i;
    }
    // In the layout's order, so that the result does not hang on the hash map's.
    for (std::uint32_t i = 0; i < cl_.size(); ++i) {
      if (pl_[i] != kUnpaired) continue;
      const auto c = count[cl_[i]];
      if (c.first == 1 && c.second == 1) pair(i, member[cl_[i]].second);
    }
  }

  // 3. Propagation along equal colours.
  void propagate() {
    while (!queue_.empty()) {
      const std::uint32_t a = queue_.back();
      queue_.pop_back();
      const std::uint32_t r = pl_[a];
      const auto ea = lg_.of(a);
      const auto er = rg_.of(r);
      std::size_t i = 0, j = 0;
      while (i < ea.size() && j < er.size()) {
        if (ea[i].port < er[j].port) {
          ++i;
          continue;
        }
        if (er[j].port < ea[i].port) {
          ++j;
          continue;
        }
        const std::uint32_t port = ea[i].port;
        std::size_t ie = i, je = j;
        while (ie < ea.size() && ea[ie].port == port) ++ie;
        while (je < er.size() && er[je].port == port) ++je;
        match_group(ea.subspan(i, ie - i), er.subspan(j, je - j));
        i = ie;
        j = je;
      }
    }
  }

  // The partners of one port (class) on both sides: each pairs with the one partner of the other
  // side that has its port and colour, when no other partner on either side has them too.
  void match_group(std::span<const Entry> la, std::span<const Entry> lr) {
    auto key = [](const Entry& e, const std::vector<std::uint32_t>& colour) {
      return std::pair<std::uint32_t, std::uint32_t>(e.partner_port,
                                                     e.partner == kAnchor ? kAnchor : colour[e.partner]);
    };
    for (const Entry& x : la) {
      if (x.partner == kAnchor || pl_[x.partner] != kUnpaired) continue;
      const auto kx = key(x, cl_);
      const Entry* only = nullptr;
      std::size_t on_reference = 0, on_layout = 0;
      for (const Entry& y : lr) {
        if (key(y, cr_) == kx) {
          ++on_reference;
          only = &y;
        }
      }
      for (const Entry& y : la) on_layout += key(y, cl_) == kx ? 1U : 0U;
      if (on_reference == 1 && on_layout == 1 && only->partner != kAnchor && pr_[only->partner] == kUnpaired) {
        pair(x.partner, only->partner);
      }
    }
  }

  // 4. Near differences.
  struct Candidate {
    std::uint32_t b, s;
    std::uint32_t score;
    bool same_component, same_colour, same_name;
  };
  static bool better(const Candidate& x, const Candidate& y) {
    return std::make_tuple(!x.same_component, -static_cast<std::int64_t>(x.score), !x.same_colour, !x.same_name, x.s,
                           x.b) < std::make_tuple(!y.same_component, -static_cast<std::int64_t>(y.score),
                                                  !y.same_colour, !y.same_name, y.s, y.b);
  }

  void candidates_of(std::uint32_t b, std::vector<Candidate>& out) {
    local_.clear();
    auto vote = [&](std::uint32_t s) {
      for (auto& [t, score] : local_) {
        if (t == s) {
          ++score;
          return;
        }
      }
      local_.emplace_back(s, 1U);
    };
    for (const Entry& e : lg_.of(b)) {
      if (e.partner == kAnchor) {
        if (!unique_anchor(e.partner_port)) continue;
        const auto [s, port] = rg_.anchors.find(e.partner_port)->second.front();
        if (port == e.port && pr_[s] == kUnpaired) vote(s);
        continue;
      }
      const std::uint32_t r = pl_[e.partner];
      if (r == kUnpaired) continue;
      for (const Entry& f : rg_.of(r)) {
        if (f.port == e.partner_port && f.partner_port == e.port && f.partner != kAnchor &&
            pr_[f.partner] == kUnpaired) {
          vote(f.partner);
        }
      }
    }
    for (const auto& [s, score] : local_) {
      const bool same_component = ls_.components[b] == rs_.components[s];
      // Another component is a swapped component: it ranks after every proposal of the same
      // component (better()), so it is taken only where nothing else is proposed.
      out.push_back({b, s, score, same_component, cl_[b] == cr_[s], ls_.names[b] == rs_.names[s]});
    }
  }

  bool unique_anchor(std::uint32_t anchor) const {
    const auto on_layout = lg_.anchors.find(anchor);
    const auto on_reference = rg_.anchors.find(anchor);
    return on_layout != lg_.anchors.end() && on_reference != rg_.anchors.end() && on_layout->second.size() == 1 &&
           on_reference->second.size() == 1;
  }

  // The proposals go round by round over the frontier: the unpaired layout instances next to a pair
  // made since (or, the first time, next to any pair or unique anchor). An instance without a
  // proposal leaves the frontier until a neighbour is paired, so a round costs what is near the
  // differences, not the whole circuit.
  void relax() {
    if (in_frontier_.empty()) {
      in_frontier_.assign(lg_.size(), 0);
      for (std::uint32_t b = 0; b < lg_.size(); ++b) {
        if (pl_[b] != kUnpaired) continue;
        bool near = false;
        for (const Entry& e : lg_.of(b)) {
          near = near || (e.partner == kAnchor ? unique_anchor(e.partner_port) : pl_[e.partner] != kUnpaired);
        }
        if (near) {
          in_frontier_[b] = 1;
          frontier_.push_back(b);
        }
      }
    }
    auto add_fresh = [&] {
      for (const std::uint32_t a : fresh_) {
        for (const Entry& e : lg_.of(a)) {
          if (e.partner != kAnchor && pl_[e.partner] == kUnpaired && !in_frontier_[e.partner]) {
            in_frontier_[e.partner] = 1;
            frontier_.push_back(e.partner);
          }
        }
      }
      fresh_.clear();
    };
    add_fresh();
    std::vector<Candidate> all;
    while (!frontier_.empty()) {
      all.clear();
      std::sort(frontier_.begin(), frontier_.end());
      std::vector<std::uint32_t> keep;
      for (const std::uint32_t b : frontier_) {
        const std::size_t before = all.size();
        if (pl_[b] == kUnpaired) candidates_of(b, all);
        if (all.size() != before) {
          keep.push_back(b);
        } else {
          in_frontier_[b] = 0;
        }
      }
      frontier_ = std::move(keep);
      if (all.empty()) break;
      std::sort(all.begin(), all.end(), better);
      // The best candidate of each side's instance, and how many each has.
      std::unordered_map<std::uint32_t, std::pair<std::size_t, std::uint32_t>> by_b, by_s;  // -> (best, count)
      for (std::size_t k = 0; k < all.size(); ++k) {
        ++by_b.try_emplace(all[k].b, k, 0U).first->second.second;
        ++by_s.try_emplace(all[k].s, k, 0U).first->second.second;
      }
      bool taken = false;
      for (std::size_t k = 0; k < all.size(); ++k) {
        const auto& fb = by_b[all[k].b];
        const auto& fs = by_s[all[k].s];
        if (fb.first != k || fs.first != k || (fb.second != 1 && fs.second != 1)) continue;
        if (!free_pair(all[k].b, all[k].s)) continue;
        pair(all[k].b, all[k].s);
        taken = true;
      }
      if (!taken) {
        // Nothing unambiguous: the best proposal that is the best of both its instances, else the best.
        std::size_t pick = 0;
        for (std::size_t k = 0; k < all.size(); ++k) {
          if (by_b[all[k].b].first == k && by_s[all[k].s].first == k) {
            pick = k;
            break;
          }
        }
        pair(all[pick].b, all[pick].s);
      }
      propagate();
      std::vector<std::uint32_t> next;
      for (const std::uint32_t b : frontier_) {
        if (pl_[b] == kUnpaired) {
          next.push_back(b);
        } else {
          in_frontier_[b] = 0;
        }
      }
      frontier_ = std::move(next);
      add_fresh();
    }
  }

  // 5. What structure leaves open.
  void pair_equal_names() {
    // The free reference names by their hash, sorted: one pass and a sort, no map of strings.
    const std::hash<std::string_view> hash;
    std::vector<std::pair<std::size_t, std::uint32_t>> free_reference;
    for (std::uint32_t s = 0; s < rg_.size(); ++s) {
      if (pr_[s] == kUnpaired) free_reference.emplace_back(hash(rs_.names[s]), s);
    }
    std::sort(free_reference.begin(), free_reference.end());
    bool any = false;
    for (std::uint32_t b = 0; b < lg_.size(); ++b) {
      if (pl_[b] != kUnpaired) continue;
      const std::size_t h = hash(ls_.names[b]);
      auto it = std::lower_bound(free_reference.begin(), free_reference.end(), std::make_pair(h, std::uint32_t{0}));
      for (; it != free_reference.end() && it->first == h; ++it) {
        if (rs_.names[it->second] == ls_.names[b]) break;
      }
      if (it == free_reference.end() || it->first != h) continue;
      const std::uint32_t s = it->second;
      if (pr_[s] != kUnpaired || ls_.components[b] != rs_.components[s]) continue;
      pair(b, s);
      any = true;
    }
    if (any) {
      propagate();
      relax();
    }
  }

  // The instances left unpaired so far, refined again among themselves, a link to a paired instance
  // standing for that pair (the same on both sides). Rounds go on until the colours no longer split
  // (at most kLeftoverRounds), so that a position along a chain is told apart however long it is;
  // seed_leftovers then goes back through the rounds, so that a piece a difference cut off (a row
  // behind a removed net) finds its counterpart by the colours of its far end, which see the cut
  // only in later rounds.
  static constexpr std::size_t kLeftoverRounds = 64;
  static constexpr int kLeftoverPasses = 16;
  // The classes are numbered ids shared by the two sides, and a round looks only at the instances
  // next to one whose class split in the round before: an instance whose neighbours kept their
  // classes would see what it saw, so the members of a class that no change reached still share
  // the neighbourhood the class was made of (`class_sig`). Along a chain only the few instances
  // where a split arrives are looked at in a round, not the whole chain, so the rounds cost what
  // changes, and the partition after each round is the one a full round would give.
  // `without_impossible_links`: a link to a pair whose counterpart has no free partner at that
  // port (a difference whatever the pairing) stays out.
  void refine_leftovers(bool without_impossible_links = false) {
    const std::size_t nl = pl_.size(), nr = pr_.size();
    constexpr std::uint32_t kNone = 0xFFFFFFFFU;
    // The leftovers of both sides in one index space, numbered in breadth-first order, so that the
    // neighbours a round reads lie close together in memory (in the records' order the two ends of
    // a net are anywhere, which at 10^6 instances costs a cache miss per link).
    auto at = [&](std::uint32_t x) {
      const bool on_layout = x < nl;
      const std::uint32_t i = on_layout ? x : x - static_cast<std::uint32_t>(nl);
      return std::make_tuple(on_layout, i, on_layout ? &lg_ : &rg_, on_layout ? &pl_ : &pr_);
    };
    std::vector<std::uint32_t> pos(nl + nr, kNone), back;
    back.reserve(nl + nr);
    for (std::uint32_t start = 0; start < nl + nr; ++start) {
      const auto& partner = start < nl ? pl_ : pr_;
      if (pos[start] != kNone || partner[start < nl ? start : start - nl] != kUnpaired) continue;
      pos[start] = static_cast<std::uint32_t>(back.size());
      back.push_back(start);
      for (std::size_t k = back.size() - 1; k < back.size(); ++k) {
        const auto [on_layout, i, g, own] = at(back[k]);
        for (const Entry& e : g->of(i)) {
          if (e.partner == kAnchor || (*own)[e.partner] != kUnpaired) continue;
          const std::uint32_t y = on_layout ? e.partner : static_cast<std::uint32_t>(nl) + e.partner;
          if (pos[y] != kNone) continue;
          pos[y] = static_cast<std::uint32_t>(back.size());
          back.push_back(y);
        }
      }
    }
    const std::size_t n = back.size();
    held_.assign(nl, 0);
    // Each link as the part of a neighbourhood it gives: a fixed part (an anchor; a pair, which both
    // sides number alike) or the ports and the unpaired neighbour whose class completes it.
    struct Near {
      std::uint64_t part;
      std::uint32_t neighbour;  // kNone: `part` is complete
    };
    std::vector<std::size_t> first(n + 1, 0);
    std::vector<Near> near;
    std::vector<std::uint32_t> cls(n, kNone);
    std::vector<std::uint32_t> size;
    std::vector<std::uint64_t> class_sig;
    std::unordered_map<std::uint32_t, std::uint32_t> by_component;
    for (std::uint32_t u = 0; u < n; ++u) {
      const auto [on_layout, i, g, own] = at(back[u]);
      std::size_t dropped = 0;
      for (const Entry& e : g->of(i)) {
        const std::uint64_t ports = mix(e.port, e.partner_port);
        if (e.partner == kAnchor) {
          near.push_back({mix(ports, 0x8000000000000000ULL | e.partner_port), kNone});
        } else if ((*own)[e.partner] != kUnpaired) {
          // A link to a pair whose counterpart has no free partner at that port is a difference
          // whatever the pairing: it stays out, so that a piece an edit cut off looks like its
          // counterpart on the other side, which lacks that link.
          const std::uint32_t counterpart = (*own)[e.partner];
          bool possible = false;
          for (const Entry& f : (on_layout ? rg_ : lg_).of(counterpart)) {
            possible = possible || (f.port == e.partner_port && f.partner_port == e.port && f.partner != kAnchor &&
                                    (on_layout ? pr_ : pl_)[f.partner] == kUnpaired);
          }
          if (without_impossible_links && !possible) {
            ++dropped;
            continue;
          }
          near.push_back({mix(ports, mix(0x9A1D, on_layout ? pl_[e.partner] : e.partner)), kNone});
          if (on_layout) held_[i] = 1;
        } else {
          near.push_back({ports, pos[on_layout ? e.partner : static_cast<std::uint32_t>(nl) + e.partner]});
        }
      }
      // An instance left with no link at all is not one the other side has without links (an
      // added instance): there is no evidence that they are one.
      if (dropped != 0 && near.size() == first[u]) near.push_back({0xD209D209ULL, kNone});
      first[u + 1] = near.size();
      const std::uint32_t component = on_layout ? ls_.components[i] : rs_.components[i];
      const auto [it, added] = by_component.try_emplace(component, static_cast<std::uint32_t>(size.size()));
      if (added) {
        size.push_back(0);
        class_sig.push_back(0);
      }
      ++size[it->second];
      cls[u] = it->second;
    }
    left_l_.clear();
    left_r_.clear();
    left_rounds_.clear();
    auto keep = [&](std::size_t round) {
      std::vector<std::uint32_t> l(nl, kNone), r(nr, kNone);
      for (std::uint32_t u = 0; u < n; ++u) {
        const std::uint32_t x = back[u];
        (x < nl ? l[x] : r[x - nl]) = cls[u];
      }
      left_l_.push_back(std::move(l));
      left_r_.push_back(std::move(r));
      left_rounds_.push_back(round);
    };
    std::vector<std::uint64_t> parts;
    auto signature = [&](std::uint32_t u) {
      parts.clear();
      for (std::size_t k = first[u]; k < first[u + 1]; ++k) {
        const Near& e = near[k];
        parts.push_back(e.neighbour == kNone ? e.part : mix(e.part, mix(0xC1A5, cls[e.neighbour])));
      }
      std::sort(parts.begin(), parts.end());
      std::uint64_t h = 0x1EF7;
      for (const std::uint64_t p : parts) h = mix(h, p);
      return h;
    };
    // The classes are numbered ids shared by the two sides, and a round looks only at the
    // instances next to one whose class split in the round before: an instance whose neighbours
    // kept their classes would see what it saw, so the members of a class that no change reached
    // still share the neighbourhood the class was made of (`class_sig`). Along a chain a round
    // looks at the few instances a split reaches, not the whole chain, and the partition after
    // each round is the one a round over every instance would give.
    std::vector<std::uint32_t> dirty(n);
    std::iota(dirty.begin(), dirty.end(), 0U);
    std::vector<std::uint32_t> stamp(n, 0);
    struct Seen {
      std::uint32_t cls;
      std::uint64_t sig;
      std::uint32_t u;
    };
    std::vector<Seen> seen;
    std::vector<std::uint32_t> changed;
    keep(0);
    std::size_t last_count = size.size();
    std::size_t round = 0;
    while (round < kLeftoverRounds) {
      ++round;
      seen.clear();
      for (const std::uint32_t u : dirty) seen.push_back({cls[u], signature(u), u});
      std::sort(seen.begin(), seen.end(),
                [](const Seen& x, const Seen& y) { return std::tie(x.cls, x.sig, x.u) < std::tie(y.cls, y.sig, y.u); });
      changed.clear();
      for (std::size_t k = 0; k < seen.size();) {
        const std::uint32_t c = seen[k].cls;
        std::size_t end = k;
        while (end < seen.size() && seen[end].cls == c) ++end;
        // The group that keeps the class: the one with the class's neighbourhood when some members
        // were not looked at (they have it), else the largest, the first of equals.
        std::uint64_t kept_sig = class_sig[c];
        if (end - k == size[c]) {
          std::size_t best = 0;
          for (std::size_t g = k; g < end;) {
            std::size_t h = g;
            while (h < end && seen[h].sig == seen[g].sig) ++h;
            if (h - g > best) {
              best = h - g;
              kept_sig = seen[g].sig;
            }
            g = h;
          }
          class_sig[c] = kept_sig;
        }
        for (std::size_t g = k; g < end;) {
          std::size_t h = g;
          while (h < end && seen[h].sig == seen[g].sig) ++h;
          if (seen[g].sig != kept_sig) {
            const auto id = static_cast<std::uint32_t>(size.size());
            size.push_back(static_cast<std::uint32_t>(h - g));
            class_sig.push_back(seen[g].sig);
            size[c] -= static_cast<std::uint32_t>(h - g);
            for (std::size_t m = g; m < h; ++m) {
              cls[seen[m].u] = id;
              changed.push_back(seen[m].u);
            }
          }
          g = h;
        }
        k = end;
      }
      dirty.clear();
      for (const std::uint32_t u : changed) {
        for (std::size_t k = first[u]; k < first[u + 1]; ++k) {
          const std::uint32_t v = near[k].neighbour;
          if (v == kNone || stamp[v] == round) continue;
          stamp[v] = static_cast<std::uint32_t>(round);
          dirty.push_back(v);
        }
      }
      // Rounds 0, 1, 2, 4, 8, ... are kept: seed_leftovers needs a round a little short of where a
      // cut shows, not every one, and 10^6 instances cannot keep 64 arrays. Classes only ever split,
      // so equal counts at two kept rounds mean nothing split in between. A round that nothing
      // reaches costs nothing, so a stable partition runs on to the next kept round at once.
      if ((round & (round - 1)) != 0) continue;
      keep(round);
      if (size.size() == last_count) break;
      last_count = size.size();
    }
    if (left_rounds_.back() != round) keep(round);
    left_classes_ = size.size();
  }

  // Among the instances still unpaired, a leftover colour that one instance holds on each side pairs
  // them, the latest round first (the first round, the component alone, never). A round from the
  // third on that pairs nothing so goes through its groups of one colour on both sides, smallest
  // first: a group down to one instance on each side pairs them, a larger one its first instances
  // in order, as a choice (choose_in_groups), each followed by the propagation. The groups are made
  // once per round, and each instance is looked at once per round, whatever the choices.
  void seed_leftovers() {
    for (std::size_t kept = left_l_.size(); kept-- > 1;) {
      if (!seed_round(kept) && left_rounds_[kept] >= 2) guess_round(kept);
    }
  }

  void guess_round(std::size_t round) {
    const auto& colour_l = left_l_[round];
    const auto& colour_r = left_r_[round];
    using Members = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> slot(left_classes_, kUnpaired);
    std::vector<Members> groups;
    for (std::uint32_t i = 0; i < colour_l.size(); ++i) {
      if (pl_[i] != kUnpaired || !linked_among_leftovers(lg_, pl_, i)) continue;
      std::uint32_t& at = slot[colour_l[i]];
      if (at == kUnpaired) {
        at = static_cast<std::uint32_t>(groups.size());
        groups.emplace_back();
      }
      groups[at].first.push_back(i);
    }
    for (std::uint32_t i = 0; i < colour_r.size(); ++i) {
      if (pr_[i] != kUnpaired || !linked_among_leftovers(rg_, pr_, i)) continue;
      const std::uint32_t at = slot[colour_r[i]];
      if (at != kUnpaired) groups[at].second.push_back(i);
    }
    std::vector<const Members*> order;
    for (const Members& members : groups) {
      if (!members.second.empty()) order.push_back(&members);
    }
    std::sort(order.begin(), order.end(), [](const Members* x, const Members* y) {
      return std::make_pair(x->first.size() + x->second.size(), x->first.front()) <
             std::make_pair(y->first.size() + y->second.size(), y->first.front());
    });
    // The next unpaired member from `k` on; members only ever become paired, so the scans of one
    // group cost its size in all, however many choices it takes.
    auto next_free = [](const std::vector<std::uint32_t>& members, std::size_t k,
                        const std::vector<std::uint32_t>& partner) {
      while (k < members.size() && partner[members[k]] != kUnpaired) ++k;
      return k;
    };
    for (const Members* members : order) {
      std::size_t i = 0, j = 0;
      while (choices_ < limits_.max_choices) {
        i = next_free(members->first, i, pl_);
        j = next_free(members->second, j, pr_);
        if (i == members->first.size() || j == members->second.size()) break;
        const bool forced = next_free(members->first, i + 1, pl_) == members->first.size() &&
                            next_free(members->second, j + 1, pr_) == members->second.size();
        if (!forced) ++choices_;
        pair(members->first[i], members->second[j]);
        propagate();
        relax();
      }
    }
  }

  // `held_only`: only a layout instance with a link to a pair (held_) is seeded.
  bool seed_round(std::size_t round, bool held_only = false) {
    const auto& colour_l = left_l_[round];
    const auto& colour_r = left_r_[round];
    // Per class: how many unpaired instances each side has in it, and one of them.
    std::vector<std::uint32_t> count_l(left_classes_, 0), count_r(left_classes_, 0), member_r(left_classes_, 0);
    for (std::uint32_t i = 0; i < colour_l.size(); ++i) {
      if (pl_[i] == kUnpaired) ++count_l[colour_l[i]];
    }
    for (std::uint32_t i = 0; i < colour_r.size(); ++i) {
      if (pr_[i] != kUnpaired) continue;
      ++count_r[colour_r[i]];
      member_r[colour_r[i]] = i;
    }
    bool any = false;
    for (std::uint32_t i = 0; i < colour_l.size(); ++i) {
      if (pl_[i] != kUnpaired || (held_only && held_[i] == 0)) continue;
      const std::uint32_t c = colour_l[i];
      const std::uint32_t s = member_r[c];
      if (count_l[c] == 1 && count_r[c] == 1 && free_pair(i, s) && linked_among_leftovers(lg_, pl_, i) &&
          linked_among_leftovers(rg_, pr_, s)) {
        pair(i, s);
        any = true;
      }
    }
    if (any) {
      propagate();
      relax();
    }
    return any;
  }

  // An instance that nothing but paired instances touch looks, among the leftovers, like one the
  // other side added without a link: alike, but no evidence that they are one.
  static bool linked_among_leftovers(const Graph& g, const std::vector<std::uint32_t>& partner, std::uint32_t i) {
    for (const Entry& e : g.of(i)) {
      if (e.partner == kAnchor || partner[e.partner] == kUnpaired) return true;
    }
    return false;
  }

  void choose_in_groups() {
    const auto& colour_l = left_l_.back();
    const auto& colour_r = left_r_.back();
    std::unordered_map<std::uint64_t, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> groups;
    for (std::uint32_t b = 0; b < lg_.size(); ++b) {
      if (pl_[b] == kUnpaired) groups[colour_l[b]].first.push_back(b);
    }
    for (std::uint32_t s = 0; s < rg_.size(); ++s) {
      if (pr_[s] == kUnpaired) {
        const auto found = groups.find(colour_r[s]);
        if (found != groups.end()) found->second.second.push_back(s);
      }
    }
    std::vector<std::uint64_t> order;
    for (const auto& [colour, members] : groups) {
      if (!members.second.empty()) order.push_back(colour);
    }
    std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
      const auto& gx = groups[x];
      const auto& gy = groups[y];
      return std::make_pair(gx.first.size() + gx.second.size(), gx.first.front()) <
             std::make_pair(gy.first.size() + gy.second.size(), gy.first.front());
    });
    for (const std::uint64_t colour : order) {
      const auto& [on_layout, on_reference] = groups[colour];
      std::size_t i = 0, j = 0;
      while (true) {
        while (i < on_layout.size() && pl_[on_layout[i]] != kUnpaired) ++i;
        while (j < on_reference.size() && pr_[on_reference[j]] != kUnpaired) ++j;
        if (i == on_layout.size() || j == on_reference.size()) break;
        if (choices_ < limits_.max_choices) {
          ++choices_;
          pair(on_layout[i], on_reference[j]);
          propagate();
          relax();
        } else {
          stopped_ = true;
          ++unsearched_;
          pl_[on_layout[i]] = on_reference[j];
          pr_[on_reference[j]] = on_layout[i];
        }
      }
    }
    queue_.clear();
    fresh_.clear();
  }

  // 5b. A piece that a difference cut off (a row of waveguides behind a removed net) has other
  // colours than its counterpart near the cut, yet the same ones a few links less far out. Among
  // the instances still unpaired, a colour of an earlier round (never the first, which is the
  // component alone) that one instance holds on each side pairs them, and the propagation goes on
  // from there; the latest rounds go first.
  void seed_by_weaker_colours() {
    for (std::size_t round = history_l_.size(); round-- > 1;) {
      const auto& colour_l = history_l_[round];
      const auto& colour_r = history_r_[round];
      std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> count, member;
      for (std::uint32_t i = 0; i < colour_l.size(); ++i) {
        if (pl_[i] != kUnpaired) continue;
        ++count[colour_l[i]].first;
        member[colour_l[i]].first = i;
      }
      for (std::uint32_t i = 0; i < colour_r.size(); ++i) {
        if (pr_[i] != kUnpaired) continue;
        ++count[colour_r[i]].second;
        member[colour_r[i]].second = i;
      }
      bool any = false;
      for (std::uint32_t i = 0; i < colour_l.size(); ++i) {
        if (pl_[i] != kUnpaired) continue;
        const auto c = count[colour_l[i]];
        const std::uint32_t s = member[colour_l[i]].second;
        if (c.first == 1 && c.second == 1 && free_pair(i, s)) {
          pair(i, s);
          any = true;
        }
      }
      if (any) {
        propagate();
        relax();
      }
    }
    queue_.clear();
  }

  // 7. Repair: the passes above keep every choice, and a guess made before a piece was told apart
  // (a detached piece paired with the wrong row's) is kept with all that followed from it. Each
  // paired layout instance with a link its counterpart lacks tries, as its counterpart, the
  // reference instances that its neighbours' counterparts reach at that port: one paired with a
  // layout instance of the same component (the two exchange their partners) or one left free.
  // A change is kept only when the links that disagree, on both sides, strictly drop, so a pairing
  // that structure already agrees with stays as it is; the work is bounded by a multiple of the
  // circuit's size.
  bool reference_has(std::uint32_t s, std::uint32_t port, std::uint32_t partner, std::uint32_t partner_port) const {
    for (const Entry& f : rg_.of(s)) {
      if (f.port == port && f.partner == partner && f.partner_port == partner_port) return true;
    }
    return false;
  }
  bool layout_has(std::uint32_t b, std::uint32_t port, std::uint32_t partner, std::uint32_t partner_port) const {
    for (const Entry& e : lg_.of(b)) {
      if (e.port == port && e.partner == partner && e.partner_port == partner_port) return true;
    }
    return false;
  }
  bool layout_link_agrees(std::uint32_t b, const Entry& e) const {
    if (pl_[b] == kUnpaired) return false;
    if (e.partner == kAnchor) return reference_has(pl_[b], e.port, kAnchor, e.partner_port);
    if (pl_[e.partner] == kUnpaired) return false;
    return reference_has(pl_[b], e.port, pl_[e.partner], e.partner_port);
  }
  bool reference_link_agrees(std::uint32_t s, const Entry& f) const {
    if (pr_[s] == kUnpaired) return false;
    if (f.partner == kAnchor) return layout_has(pr_[s], f.port, kAnchor, f.partner_port);
    if (pr_[f.partner] == kUnpaired) return false;
    return layout_has(pr_[s], f.port, pr_[f.partner], f.partner_port);
  }
  bool has_disagreement(std::uint32_t b) const {
    for (const Entry& e : lg_.of(b)) {
      if (!layout_link_agrees(b, e)) return true;
    }
    return false;
  }
  // Gives layout instance b the reference instance s; b's partner goes to s's (or is left free),
  // each change logged so that a trial can be taken back.
  void exchange(std::uint32_t b, std::uint32_t s) {
    const std::uint32_t old = pl_[b];
    const std::uint32_t c = pr_[s];
    auto set = [this](std::vector<std::uint32_t>& of, bool layout, std::uint32_t i, std::uint32_t v) {
      undo_.push_back({layout, i, of[i]});
      of[i] = v;
    };
    set(pl_, true, b, s);
    set(pr_, false, s, b);
    if (c != kUnpaired) set(pl_, true, c, old);
    if (old != kUnpaired) set(pr_, false, old, c);
    touch(touched_l_, in_touched_l_, b);
    touch(touched_l_, in_touched_l_, c);
    touch(touched_r_, in_touched_r_, s);
    touch(touched_r_, in_touched_r_, old);
  }
  static void touch(std::vector<std::uint32_t>& list, std::vector<char>& in, std::uint32_t i) {
    if (i == kUnpaired || in[i]) return;
    in[i] = 1;
    list.push_back(i);
  }
  void take_back() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (it->layout ? pl_ : pr_)[it->index] = it->value;
    undo_.clear();
  }
  // The links touching the touched instances that disagree, each link once.
  std::size_t disagreeing_touched() const {
    std::size_t count = 0;
    for (const std::uint32_t b : touched_l_) {
      for (const Entry& e : lg_.of(b)) {
        // A link between two touched instances counts from its lower end.
        if (e.partner != kAnchor && e.partner != b && in_touched_l_[e.partner] && e.partner < b) continue;
        if (!layout_link_agrees(b, e)) ++count;
      }
    }
    for (const std::uint32_t s : touched_r_) {
      for (const Entry& f : rg_.of(s)) {
        if (f.partner != kAnchor && f.partner != s && in_touched_r_[f.partner] && f.partner < s) continue;
        if (!reference_link_agrees(s, f)) ++count;
      }
    }
    return count;
  }
  // Moves b to s and the piece around b along with it: a neighbour at a port whose counterpart
  // has one partner there of the neighbour's component follows, up to kPiece instances. Returns
  // the instances changed.
  static constexpr std::size_t kPiece = 256;
  std::size_t move_piece(std::uint32_t b, std::uint32_t s) {
    std::size_t moved = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queue{{b, s}};
    for (std::size_t k = 0; k < queue.size() && moved < kPiece; ++k) {
      const auto [x, y] = queue[k];
      if (pl_[x] == y) continue;
      const std::uint32_t c = pr_[y];
      if (k > 0 &&
          (ls_.components[x] != rs_.components[y] || (c != kUnpaired && ls_.components[c] != ls_.components[x]))) {
        continue;
      }
      exchange(x, y);
      ++moved;
      for (const Entry& e : lg_.of(x)) {
        if (e.partner == kAnchor || e.partner == x) continue;
        std::uint32_t only = kUnpaired;
        int found = 0;
        for (const Entry& f : rg_.of(y)) {
          if (f.port == e.port && f.partner_port == e.partner_port && f.partner != kAnchor) {
            only = f.partner;
            ++found;
          }
        }
        if (found == 1 && pl_[e.partner] != only) queue.emplace_back(e.partner, only);
      }
    }
    return moved;
  }
  void clear_touched() {
    for (const std::uint32_t b : touched_l_) in_touched_l_[b] = 0;
    for (const std::uint32_t s : touched_r_) in_touched_r_[s] = 0;
    touched_l_.clear();
    touched_r_.clear();
    undo_.clear();
  }
  void repair() {
    constexpr std::size_t kAnchorCandidates = 4;
    constexpr std::size_t kBudgetPerInstance = 16;  // instances moved in trials, per instance of the circuit
    std::size_t budget = kBudgetPerInstance * (lg_.size() + rg_.size() + 1);
    in_touched_l_.assign(lg_.size(), 0);
    in_touched_r_.assign(rg_.size(), 0);
    std::vector<std::uint32_t> work;
    std::vector<char> queued(lg_.size(), 0);
    for (std::uint32_t b = 0; b < lg_.size(); ++b) {
      if (has_disagreement(b)) {
        work.push_back(b);
        queued[b] = 1;
      }
    }
    auto enqueue = [&](std::uint32_t b) {
      if (b == kUnpaired || b == kAnchor || queued[b]) return;
      queued[b] = 1;
      work.push_back(b);
    };
    // The reference instances left unpaired, by one link of theirs: (component, port, partner's
    // component, partner's port). A piece that nothing paired touches (branches a removed splitter
    // left apart) finds its counterpart here, when few share the link.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> loose;
    auto link_key = [](std::uint32_t component, std::uint32_t port, std::uint32_t other, std::uint32_t other_port) {
      return mix(mix(mix(mix(0, component), port), other), other_port);
    };
    for (std::uint32_t s = 0; s < rg_.size(); ++s) {
      if (pr_[s] != kUnpaired) continue;
      for (const Entry& f : rg_.of(s)) {
        if (f.partner == kAnchor) continue;
        auto& list = loose[link_key(rs_.components[s], f.port, rs_.components[f.partner], f.partner_port)];
        if (list.empty() || list.back() != s) list.push_back(s);
      }
    }
    std::vector<std::uint32_t> candidates;
    for (std::size_t next = 0; next < work.size() && budget > 0; ++next) {
      const std::uint32_t b = work[next];
      queued[b] = 0;
      if (!has_disagreement(b)) continue;
      const std::uint32_t old = pl_[b];
      candidates.clear();
      for (const Entry& e : lg_.of(b)) {
        if (layout_link_agrees(b, e)) continue;
        if (e.partner == kAnchor) {
          const auto found = rg_.anchors.find(e.partner_port);
          // A cell port is one instance's; of an anchor that many share (the mark of an open
          // port) only the instances left unpaired are worth a trial.
          if (found == rg_.anchors.end()) continue;
          const bool shared = found->second.size() > kAnchorCandidates;
          for (const auto& [s, port] : found->second) {
            if (port == e.port && (!shared || pr_[s] == kUnpaired)) candidates.push_back(s);
          }
          continue;
        }
        const std::uint32_t t = pl_[e.partner];
        if (t == kUnpaired) continue;
        for (const Entry& f : rg_.of(t)) {
          if (f.port == e.partner_port && f.partner_port == e.port && f.partner != kAnchor) {
            candidates.push_back(f.partner);
          }
        }
      }
      if (candidates.empty() && old == kUnpaired) {
        for (const Entry& e : lg_.of(b)) {
          if (e.partner == kAnchor) continue;
          const auto found = loose.find(link_key(ls_.components[b], e.port, ls_.components[e.partner], e.partner_port));
          if (found == loose.end() || found->second.size() > kAnchorCandidates) continue;
          for (const std::uint32_t s : found->second) {
            if (pr_[s] == kUnpaired) candidates.push_back(s);
          }
        }
      }
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      std::uint32_t best = kUnpaired;
      std::size_t best_gain = 0;
      for (const std::uint32_t s : candidates) {
        if (budget == 0) break;
        if (s == old) continue;
        if (rs_.components[s] != (old == kUnpaired ? ls_.components[b] : rs_.components[old])) continue;
        const std::uint32_t c = pr_[s];
        if (c != kUnpaired && ls_.components[c] != ls_.components[b]) continue;
        const std::size_t moved = move_piece(b, s);
        budget -= std::min(budget, moved);
        const std::size_t after = disagreeing_touched();
        take_back();
        const std::size_t before = disagreeing_touched();
        clear_touched();
        if (after < before && before - after > best_gain) {
          best = s;
          best_gain = before - after;
        }
      }
      if (best == kUnpaired) continue;
      move_piece(b, best);
      // What the change reaches: the layout instances changed, their neighbours, and the layout
      // partners of the reference instances' neighbours.
      for (const std::uint32_t x : touched_l_) {
        enqueue(x);
        for (const Entry& e : lg_.of(x)) enqueue(e.partner);
      }
      for (const std::uint32_t s : touched_r_) {
        for (const Entry& f : rg_.of(s)) {
          if (f.partner != kAnchor) enqueue(pr_[f.partner]);
        }
      }
      clear_touched();
    }
  }

  // 6. What a difference left without a link: an instance whose only links were edited (a net
  // removed from a waveguide open at its other end) has no paired neighbour to point at it. It pairs
  // with the one unpaired reference instance of its component whose links agree with its own more
  // often than not where both have one, when each is the other's only such instance; an instance
  // the reference added with no link at all agrees with nothing.
  int agreement(std::uint32_t b, std::uint32_t s) const {
    int agree = 0;
    const auto eb = lg_.of(b);
    for (const Entry& f : rg_.of(s)) {
      bool has_port = false, found = false;
      for (const Entry& e : eb) {
        if (e.port != f.port) continue;
        has_port = true;
        if (f.partner == kAnchor) {
          found = found || (e.partner == kAnchor && e.partner_port == f.partner_port);
        } else if (f.partner == s) {
          found = found || (e.partner == b && e.partner_port == f.partner_port);
        } else if (pr_[f.partner] == kUnpaired) {
          found = true;  // says nothing either way
          --agree;
        } else {
          found = found || (e.partner == pr_[f.partner] && e.partner_port == f.partner_port);
        }
      }
      if (!has_port) continue;
      agree += found ? 1 : -1;
    }
    return agree;
  }

  void pair_remnants() {
    constexpr std::size_t kMaxWork = 1000000;  // pairs looked at, so that a large remnant stays linear
    constexpr int kMaxPasses = 8;              // each pass looks at every unpaired instance
    bool any = true;
    for (int pass = 0; any && pass < kMaxPasses; ++pass) {
      any = false;
      std::unordered_map<std::uint32_t, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> by_component;
      for (std::uint32_t b = 0; b < lg_.size(); ++b) {
        if (pl_[b] == kUnpaired) by_component[ls_.components[b]].first.push_back(b);
      }
      for (std::uint32_t s = 0; s < rg_.size(); ++s) {
        if (pr_[s] != kUnpaired) continue;
        const auto found = by_component.find(rs_.components[s]);
        if (found != by_component.end()) found->second.second.push_back(s);
      }
      std::size_t work = 0;
      std::vector<std::uint32_t> components;
      for (const auto& entry : by_component) components.push_back(entry.first);
      std::sort(components.begin(), components.end());
      for (const std::uint32_t component : components) {
        const auto& [on_layout, on_reference] = by_component[component];
        work += on_layout.size() * on_reference.size();
        if (on_reference.empty() || work > kMaxWork) continue;
        // For each side's instance: its only agreeing partner, or kUnpaired (none, or several).
        std::unordered_map<std::uint32_t, std::uint32_t> only_b, only_s;
        std::unordered_map<std::uint32_t, int> count_s;
        for (const std::uint32_t b : on_layout) {
          std::uint32_t only = kUnpaired;
          int count = 0;
          for (const std::uint32_t s : on_reference) {
            if (agreement(b, s) < 1) continue;
            ++count;
            only = s;
            ++count_s[s];
            only_s[s] = b;
          }
          if (count == 1) only_b[b] = only;
        }
        for (const std::uint32_t b : on_layout) {
          const auto found = only_b.find(b);
          if (found == only_b.end() || count_s[found->second] != 1) continue;
          if (!free_pair(b, found->second)) continue;
          pair(b, found->second);
          any = true;
        }
      }
      if (any) {
        propagate();
        relax();
      }
    }
    queue_.clear();
    fresh_.clear();
  }

  const Side& ls_;
  const Side& rs_;
  const Limits& limits_;
  Graph lg_, rg_;
  std::vector<std::uint32_t> pl_, pr_, cl_, cr_;
  // The colours of each earlier round (0: the components), for 5b.
  std::vector<std::vector<std::uint32_t>> history_l_, history_r_;
  // The leftover colours of each round (refine_leftovers), the last the finest.
  // Class ids below left_classes_; kNone (0xFFFFFFFF) for an instance paired before.
  std::vector<std::vector<std::uint32_t>> left_l_, left_r_;
  std::size_t left_classes_ = 0;
  // Per layout instance, after refine_leftovers: a link to a pair that its counterpart can keep.
  std::vector<char> held_;
  std::vector<std::size_t> left_rounds_;  // the round each of them is
  std::vector<std::uint32_t> queue_, fresh_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> local_;
  std::vector<std::uint32_t> frontier_;
  std::vector<char> in_frontier_;
  // The repair's trial: what it changed (to take back) and the instances it touched.
  struct Undo {
    bool layout;
    std::uint32_t index;
    std::uint32_t value;
  };
  std::vector<Undo> undo_;
  std::vector<std::uint32_t> touched_l_, touched_r_;
  std::vector<char> in_touched_l_, in_touched_r_;
  std::size_t distinct_ = 0;
  std::size_t choices_ = 0;
  std::size_t unsearched_ = 0;
  bool stopped_ = false;
};

// ---- records ---------------------------------------------------------------------------------------

struct Interner {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::uint32_t operator()(std::string key) {
    return ids.try_emplace(std::move(key), static_cast<std::uint32_t>(ids.size())).first->second;
  }
};

// "<instance>,<port>" with exactly one comma, as the report reads endpoints.
bool split_endpoint(const Value& v, std::string_view& instance, std::string_view& port) {
  if (!v.is_text()) return false;
  const std::string_view t = v.as_text();
  const std::size_t comma = t.find(',');
  if (comma == std::string_view::npos || t.find(',', comma + 1) != std::string_view::npos) return false;
  instance = t.substr(0, comma);
  port = t.substr(comma + 1);
  return true;
}

// The orbit of each port of a symmetric component: the smallest port position it can become.
std::unordered_map<std::string, std::unordered_map<std::string, std::string>> port_orbits(
    const PortSymmetries& symmetries) {
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> out;
  for (const auto& [component, symmetry] : symmetries) {
    const std::size_t n = symmetry.ports.size();
    std::vector<std::size_t> root(n);
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](std::size_t x) {
      while (root[x] != x) x = root[x] = root[root[x]];
      return x;
    };
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < n; ++i) position.emplace(symmetry.ports[i], i);
    for (const auto& permutation : symmetry.permutations) {
      for (std::size_t i = 0; i < n && i < permutation.size(); ++i) {
        const auto found = position.find(permutation[i]);
        if (found == position.end()) continue;
        const std::size_t x = find(i), y = find(found->second);
        root[std::max(x, y)] = std::min(x, y);
      }
    }
    auto& orbits = out[component];
    for (std::size_t i = 0; i < n; ++i) orbits.emplace(symmetry.ports[i], symmetry.ports[find(i)]);
  }
  return out;
}

// The instance names of one side: an open-addressed table of (hash, name, index), one probe and
// one comparison of texts per lookup where a map of strings chases a node and a bucket first.
class NameIndex {
 public:
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }
  // Keeps the first instance of a name, as a map's emplace does.
  void emplace(std::string_view name, std::uint32_t index) {
    if (2 * (size_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
    const std::size_t h = std::hash<std::string_view>{}(name);
    for (std::size_t k = h & (slots_.size() - 1);; k = (k + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[k];
      if (slot.index == kUnpaired) {
        slot = {h, name, index};
        ++size_;
        return;
      }
      if (slot.hash == h && slot.name == name) return;
    }
  }
  std::uint32_t find(std::string_view name) const {
    if (slots_.empty()) return kUnpaired;
    const std::size_t h = std::hash<std::string_view>{}(name);
    for (std::size_t k = h & (slots_.size() - 1);; k = (k + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[k];
      if (slot.index == kUnpaired) return kUnpaired;
      if (slot.hash == h && slot.name == name) return slot.index;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view name;
    std::uint32_t index = kUnpaired;
  };
  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.index == kUnpaired) continue;
      std::size_t k = slot.hash & (capacity - 1);
      while (slots_[k].index != kUnpaired) k = (k + 1) & (capacity - 1);
      slots_[k] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

class SideBuilder {
 public:
  SideBuilder(Interner& components, Interner& ports, Interner& anchors,
              const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& orbits)
      : components_(components), ports_(ports), anchors_(anchors), orbits_(orbits) {}

  Side side;

  void instances(const Value& record, bool layout) {
    const Value* found = record.as_mapping().find("instances");
    if (found == nullptr || !found->is_mapping()) return;
    index_.reserve(found->as_mapping().size());
    side.names.reserve(found->as_mapping().size());
    side.components.reserve(found->as_mapping().size());
    for (const auto& entry : found->as_mapping()) {
      if (!entry.key.is_text()) continue;
      std::string component = "\x01";
      const Value* c = entry.value.is_mapping() ? entry.value.as_mapping().find("component") : nullptr;
      if (c != nullptr && c->is_text()) {
        component = c->as_text();
      } else if (c != nullptr) {
        component += quoted(*c);
      } else if (!layout) {
        component += "no component";
      }
      index_.emplace(entry.key.as_text(), static_cast<std::uint32_t>(side.names.size()));
      side.names.push_back(entry.key.as_text());
      const std::uint32_t id = components_(component);
      side.components.push_back(id);
      // The component's port orbits, looked up once per component rather than once per endpoint.
      if (id >= orbits_of_.size()) orbits_of_.resize(id + 1, std::make_pair(nullptr, std::string()));
      if (orbits_of_[id].first == nullptr) {
        const auto orbits = orbits_.find(component);
        orbits_of_[id] = {orbits == orbits_.end() ? &kNoOrbits : &orbits->second, component};
      }
    }
  }

  // The instance of that name, or kUnpaired.
  std::uint32_t find(std::string_view name) const { return index_.find(name); }

  void nets(const Value& record) {
    const Value* found = record.as_mapping().find("nets");
    if (found == nullptr || !found->is_sequence()) return;
    for (const Value& net : found->as_sequence()) {
      if (!net.is_mapping()) continue;
      const Value* p1 = net.as_mapping().find("p1");
      const Value* p2 = net.as_mapping().find("p2");
      if (p1 == nullptr || p2 == nullptr) continue;
      std::uint32_t a = 0, ap = 0, b = 0, bp = 0;
      const bool first = end(*p1, a, ap);
      const bool second = end(*p2, b, bp);
      if (first && second) {
        side.links.push_back({a, ap, b, bp});
      } else if (first && p2->is_text()) {
        side.links.push_back({a, ap, kAnchor, anchors_("\x01" + p2->as_text())});
      } else if (second && p1->is_text()) {
        side.links.push_back({b, bp, kAnchor, anchors_("\x01" + p1->as_text())});
      }
    }
  }

  void ports(const Value& record) {
    const Value* found = record.as_mapping().find("ports");
    if (found == nullptr) return;
    auto one = [&](const Value& port, const Value& partner) {
      std::uint32_t a = 0, ap = 0;
      if (port.is_text() && end(partner, a, ap)) side.links.push_back({a, ap, kAnchor, anchors_(port.as_text())});
    };
    if (found->is_mapping()) {
      for (const auto& e : found->as_mapping()) one(e.key, e.value);
    } else if (found->is_sequence()) {
      for (const Value& p : found->as_sequence()) {
        if (!p.is_mapping()) continue;
        for (const auto& e : p.as_mapping()) one(e.key, e.value);
      }
    }
  }

 private:
  bool end(const Value& v, std::uint32_t& instance, std::uint32_t& port) {
    std::string_view name, port_name;
    if (!split_endpoint(v, name, port_name)) return false;
    instance = index_.find(name);
    if (instance == kUnpaired) return false;
    std::string key(port_name);
    const auto& [orbits, component] = orbits_of_[side.components[instance]];
    if (!orbits->empty()) {
      const auto orbit = orbits->find(key);
      if (orbit != orbits->end()) key = "\x02" + component + '\0' + orbit->second;
    }
    port = ports_(std::move(key));
    return true;
  }

  Interner& components_;
  Interner& ports_;
  Interner& anchors_;
  const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& orbits_;
  NameIndex index_;
  using Orbits = std::unordered_map<std::string, std::string>;
  static inline const Orbits kNoOrbits;
  // Per component id: its orbits (never null once placed) and its name.
  std::vector<std::pair<const Orbits*, std::string>> orbits_of_;
};

// The layout names that change, each to its position in the renames.
NameIndex index_renames(const std::vector<Rename>& renames) {
  NameIndex names;
  names.reserve(renames.size());
  for (std::size_t k = 0; k < renames.size(); ++k) names.emplace(renames[k].layout, static_cast<std::uint32_t>(k));
  return names;
}

std::string renamed_endpoint(const Value& v, const NameIndex& names, const std::vector<Rename>& renames,
                             bool& changed) {
  std::string_view instance, port;
  changed = false;
  if (!split_endpoint(v, instance, port)) return {};
  const std::uint32_t found = names.find(instance);
  if (found == kUnpaired) return {};
  changed = true;
  return make_endpoint(renames[found].reference, port);
}

void put_net(Mapping& net, Value first, Value second) {
  if (first.is_text() && second.is_text() && second.as_text() < first.as_text()) std::swap(first, second);
  net.clear();
  net.insert_or_assign(Value::text("p1"), std::move(first));
  net.insert_or_assign(Value::text("p2"), std::move(second));
}

}  // namespace

Pairing pair_instances(const Side& layout, const Side& reference, const Limits& limits) {
  return Matcher(layout, reference, limits).run();
}

void validate_symmetries(const PortSymmetries& symmetries) {
  for (const auto& [component, symmetry] : symmetries) {
    std::unordered_set<std::string> ports(symmetry.ports.begin(), symmetry.ports.end());
    if (ports.size() != symmetry.ports.size()) {
      throw ValueError("port symmetry of '" + component + "': the component lists a port twice");
    }
    for (std::size_t k = 0; k < symmetry.permutations.size(); ++k) {
      const auto& permutation = symmetry.permutations[k];
      const std::string where = "port symmetry " + std::to_string(k + 1) + " of '" + component + "'";
      if (permutation.size() != symmetry.ports.size()) {
        throw ValueError(where + " lists " + std::to_string(permutation.size()) + " ports; the component has " +
                         std::to_string(symmetry.ports.size()));
      }
      std::unordered_set<std::string> seen;
      for (const std::string& port : permutation) {
        if (ports.count(port) == 0) throw ValueError(where + " names the port '" + port + "', which it does not have");
        if (!seen.insert(port).second) throw ValueError(where + " is no permutation: it lists '" + port + "' twice");
      }
    }
  }
}

namespace {

// Two declared permutations applied one after the other leave the device unchanged too (a 2x2 MMI
// mirrored and turned): the declarations are closed under composition, up to kMaxPermutations, so
// that the check needs not every one spelled out. The identity is left out (it is always tried).
constexpr std::size_t kMaxPermutations = 256;
void close_under_composition(PortSymmetry& symmetry) {
  const std::size_t n = symmetry.ports.size();
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position.emplace(symmetry.ports[i], i);
  using Indices = std::vector<std::size_t>;
  std::vector<Indices> found;
  std::set<Indices> seen;
  Indices identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  seen.insert(identity);
  for (const auto& p : symmetry.permutations) {
    Indices q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = position.at(p[i]);
    if (seen.insert(q).second) found.push_back(q);
  }
  const std::size_t generators = found.size();
  for (std::size_t k = 0; k < found.size() && found.size() < kMaxPermutations; ++k) {
    for (std::size_t g = 0; g < generators && found.size() < kMaxPermutations; ++g) {
      Indices q(n);
      for (std::size_t i = 0; i < n; ++i) q[i] = found[g][found[k][i]];
      if (seen.insert(q).second) found.push_back(q);
    }
  }
  symmetry.permutations.clear();
  for (const Indices& q : found) {
    std::vector<std::string> names(n);
    for (std::size_t i = 0; i < n; ++i) names[i] = symmetry.ports[q[i]];
    symmetry.permutations.push_back(std::move(names));
  }
}

}  // namespace

void read_declarations(const Value& value, std::string_view where, Declarations& into) {
  if (value.is_none()) return;
  const std::string at(where);
  if (!value.is_mapping()) {
    throw TypeError(at + " must be a mapping from component name to a list of port permutations, not " +
                    std::string(kind_phrase(value.kind())));
  }
  for (const auto& e : value.as_mapping()) {
    if (!e.key.is_text()) throw TypeError(at + ": a component name must be a text, not " + quoted(e.key));
    const std::string& component = e.key.as_text();
    const Sequence* permutations = e.value.if_sequence();
    if (permutations == nullptr) {
      throw TypeError(at + ": the permutations of '" + component + "' must be a list of lists of port names");
    }
    auto& list = into[component];
    for (const Value& p : *permutations) {
      const Sequence* ports = p.if_sequence();
      if (ports == nullptr) {
        throw TypeError(at + ": each permutation of '" + component + "' must be a list of port names, not " +
                        quoted(p));
      }
      std::vector<std::string> names;
      for (const Value& port : *ports) {
        if (!port.is_text()) {
          throw TypeError(at + ": a port of a permutation of '" + component + "' must be a text, not " + quoted(port));
        }
        names.push_back(port.as_text());
      }
      list.push_back(std::move(names));
    }
  }
}

PortSymmetries resolve_symmetries(const Declarations& declarations,
                                  const std::map<std::string, std::vector<std::string>>& component_ports) {
  PortSymmetries placed, other;
  for (const auto& [component, permutations] : declarations) {
    const auto found = component_ports.find(component);
    if (found != component_ports.end()) {
      placed[component] = {found->second, permutations};
      continue;
    }
    if (permutations.empty()) continue;
    // Not placed: its own first permutation stands for its ports, so that the others are checked.
    std::vector<std::string> ports = permutations.front();
    std::sort(ports.begin(), ports.end());
    other[component] = {ports, permutations};
  }
  validate_symmetries(other);
  validate_symmetries(placed);
  for (auto& [component, symmetry] : placed) close_under_composition(symmetry);
  return placed;
}

RecordPairing pair_records(const Value& reference, const Value& layout, const PortSymmetries& symmetries,
                           const Limits& limits) {
  if (!reference.is_mapping() || !layout.is_mapping()) throw TypeError("pair_records(): the records must be mappings");
  const auto orbits = port_orbits(symmetries);
  Interner components, ports, anchors;
  SideBuilder l(components, ports, anchors, orbits), r(components, ports, anchors, orbits);
  l.instances(layout, true);
  r.instances(reference, false);
  l.nets(layout);
  r.nets(reference);
  l.ports(layout);
  r.ports(reference);
  RecordPairing out;
  out.pairing = pair_instances(l.side, r.side, limits);

  // The reference names a pair takes, by the reference's own index of names.
  std::vector<char> paired_reference(r.side.names.size(), 0);
  for (const std::uint32_t p : out.pairing.partner) {
    if (p != kUnpaired) paired_reference[p] = 1;
  }
  struct Taken {
    const SideBuilder& r;
    const std::vector<char>& paired;
    std::size_t count(std::string_view name) const {
      const std::uint32_t s = r.find(name);
      return s != kUnpaired && paired[s] != 0 ? 1 : 0;
    }
  } taken{r, paired_reference};
  std::unordered_set<std::string> moved;
  for (std::uint32_t i = 0; i < l.side.names.size(); ++i) {
    const std::uint32_t p = out.pairing.partner[i];
    const std::string& name = l.side.names[i];
    if (p != kUnpaired) {
      if (r.side.names[p] != name) out.renames.push_back({name, r.side.names[p], true});
      continue;
    }
    if (taken.count(name) == 0) continue;
    std::string aside = name + " (layout)";
    for (int k = 2; taken.count(aside) != 0 || moved.count(aside) != 0; ++k) {
      aside = name + " (layout " + std::to_string(k) + ")";
    }
    moved.insert(aside);
    out.renames.push_back({name, aside, false});
  }
  return out;
}

void rename_instances(Value& layout, const std::vector<Rename>& renames) {
  if (renames.empty()) return;
  const NameIndex names = index_renames(renames);
  Mapping& top = layout.as_mapping();
  if (Value* instances = top.find("instances"); instances != nullptr && instances->is_mapping()) {
    std::vector<MappingEntry> entries;
    entries.reserve(instances->as_mapping().size());
    for (const auto& e : instances->as_mapping()) {
      const std::uint32_t found = e.key.is_text() ? names.find(e.key.as_text()) : kUnpaired;
      Value key = found == kUnpaired ? e.key : Value::text(renames[found].reference);
      entries.emplace_back(std::move(key), Value(e.value));
    }
    instances->set_mapping(Mapping::from_entries(std::move(entries)));
  }
  if (Value* nets = top.find("nets"); nets != nullptr && nets->is_sequence()) {
    for (Value& net : nets->as_sequence()) {
      if (!net.is_mapping()) continue;
      Value* p1 = net.as_mapping().find("p1");
      Value* p2 = net.as_mapping().find("p2");
      if (p1 == nullptr || p2 == nullptr) continue;
      bool c1 = false, c2 = false;
      std::string n1 = renamed_endpoint(*p1, names, renames, c1);
      std::string n2 = renamed_endpoint(*p2, names, renames, c2);
      if (!c1 && !c2) continue;
      put_net(net.as_mapping(), c1 ? Value::text(std::move(n1)) : *p1, c2 ? Value::text(std::move(n2)) : *p2);
    }
  }
  if (Value* ports = top.find("ports"); ports != nullptr && ports->is_sequence()) {
    rename_port_entries(ports->as_sequence(), renames);
  }
  sort_lvs_mapping(layout);
}

void rename_port_entries(Sequence& ports, const std::vector<Rename>& renames) {
  if (renames.empty()) return;
  const NameIndex names = index_renames(renames);
  for (Value& port : ports) {
    if (!port.is_mapping()) continue;
    Mapping& m = port.as_mapping();
    for (std::size_t k = 0; k < m.size(); ++k) {
      bool changed = false;
      std::string renamed = renamed_endpoint(m.value_at(k), names, renames, changed);
      if (changed) m.value_at(k) = Value::text(std::move(renamed));
    }
  }
}

std::size_t apply_port_symmetries(const Value& reference, Value& layout, const PortSymmetries& symmetries,
                                  Sequence* extra_ports, PortRenames* chosen) {
  if (symmetries.empty()) return 0;
  const Value* ref_nets = reference.as_mapping().find("nets");
  std::unordered_set<std::string> known;  // "p1\0p2" of the reference's nets, "\1port\0partner" of its ports
  auto net_key = [](std::string_view x, std::string_view y) {
    if (y < x) std::swap(x, y);
    std::string k(x);
    k += '\0';
    k += y;
    return k;
  };
  if (ref_nets != nullptr && ref_nets->is_sequence()) {
    for (const Value& net : ref_nets->as_sequence()) {
      const Value* p1 = net.is_mapping() ? net.as_mapping().find("p1") : nullptr;
      const Value* p2 = net.is_mapping() ? net.as_mapping().find("p2") : nullptr;
      if (p1 != nullptr && p2 != nullptr && p1->is_text() && p2->is_text()) {
        known.insert(net_key(p1->as_text(), p2->as_text()));
      }
    }
  }
  auto port_key = [](std::string_view port, std::string_view partner) {
    std::string k = "\x01";
    k += port;
    k += '\0';
    k += partner;
    return k;
  };
  if (const Value* ref_ports = reference.as_mapping().find("ports"); ref_ports != nullptr) {
    auto one = [&](const Value& k, const Value& v) {
      if (k.is_text() && v.is_text()) known.insert(port_key(k.as_text(), v.as_text()));
    };
    if (ref_ports->is_mapping()) {
      for (const auto& e : ref_ports->as_mapping()) one(e.key, e.value);
    } else if (ref_ports->is_sequence()) {
      for (const Value& p : ref_ports->as_sequence()) {
        if (p.is_mapping()) {
          for (const auto& e : p.as_mapping()) one(e.key, e.value);
        }
      }
    }
  }

  Mapping& top = layout.as_mapping();
  Value* instances = top.find("instances");
  Value* nets = top.find("nets");
  Value* ports = top.find("ports");
  if (instances == nullptr || !instances->is_mapping()) return 0;
  // Where each symmetric instance's endpoints stand: (net or port position, which end).
  struct Place {
    bool port;
    std::size_t position;
    int end;  // 1, 2 for a net's p1/p2; for a port entry its value's position
  };
  std::unordered_map<std::string, const PortSymmetry*> symmetric;  // instance -> its symmetry
  for (const auto& e : instances->as_mapping()) {
    const Value* c = e.value.is_mapping() ? e.value.as_mapping().find("component") : nullptr;
    if (!e.key.is_text() || c == nullptr || !c->is_text()) continue;
    const auto found = symmetries.find(c->as_text());
    if (found != symmetries.end() && !found->second.permutations.empty()) {
      symmetric.emplace(e.key.as_text(), &found->second);
    }
  }
  if (symmetric.empty()) return 0;
  std::unordered_map<std::string_view, std::vector<Place>> places;
  auto text_at = [&](const Place& p) -> Value& {
    if (p.port) return ports->as_sequence()[p.position].as_mapping().value_at(static_cast<std::size_t>(p.end));
    return *nets->as_sequence()[p.position].as_mapping().find(p.end == 1 ? "p1" : "p2");
  };
  auto note = [&](const Value& v, const Place& p) {
    std::string_view instance, port;
    if (!split_endpoint(v, instance, port)) return;
    const auto found = symmetric.find(std::string(instance));
    if (found != symmetric.end()) places[found->first].push_back(p);
  };
  if (nets != nullptr && nets->is_sequence()) {
    for (std::size_t k = 0; k < nets->as_sequence().size(); ++k) {
      const Value& net = nets->as_sequence()[k];
      if (!net.is_mapping()) continue;
      if (const Value* p1 = net.as_mapping().find("p1")) note(*p1, {false, k, 1});
      if (const Value* p2 = net.as_mapping().find("p2")) note(*p2, {false, k, 2});
    }
  }
  if (ports != nullptr && ports->is_sequence()) {
    for (std::size_t k = 0; k < ports->as_sequence().size(); ++k) {
      const Value& p = ports->as_sequence()[k];
      if (!p.is_mapping()) continue;
      for (std::size_t j = 0; j < p.as_mapping().size(); ++j) {
        note(p.as_mapping().entries()[j].value, {true, k, static_cast<int>(j)});
      }
    }
  }
  // How many of the instance's connections the reference has, with its ports renamed by `rename`.
  auto agreement = [&](std::string_view instance, const std::vector<Place>& at,
                       const std::unordered_map<std::string_view, std::string_view>& rename) {
    std::size_t agree = 0;
    for (const Place& p : at) {
      std::string_view name, port;
      split_endpoint(text_at(p), name, port);
      const auto to = rename.find(port);
      const std::string mine = make_endpoint(instance, to == rename.end() ? port : to->second);
      if (p.port) {
        const std::string_view cell_port =
            ports->as_sequence()[p.position].as_mapping().entries()[static_cast<std::size_t>(p.end)].key.as_text();
        agree += known.count(port_key(cell_port, mine));
      } else {
        const Value& other = text_at({false, p.position, 3 - p.end});
        if (other.is_text()) agree += known.count(net_key(mine, other.as_text()));
      }
    }
    return agree;
  };
  std::unordered_set<std::string_view> renamed;
  std::vector<std::string_view> order;
  for (const auto& [instance, at] : places) order.push_back(instance);
  std::sort(order.begin(), order.end());
  // Twice: a symmetric instance next to another one sees its neighbour's choice the second time.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string_view instance : order) {
      const auto& at = places[instance];
      const PortSymmetry& symmetry = *symmetric.find(std::string(instance))->second;
      std::unordered_map<std::string_view, std::string_view> best;
      std::size_t best_agree = agreement(instance, at, best);
      for (const auto& permutation : symmetry.permutations) {
        std::unordered_map<std::string_view, std::string_view> rename;
        for (std::size_t i = 0; i < symmetry.ports.size(); ++i) rename.emplace(symmetry.ports[i], permutation[i]);
        const std::size_t agree = agreement(instance, at, rename);
        if (agree > best_agree) {
          best_agree = agree;
          best = std::move(rename);
        }
      }
      if (best.empty()) continue;
      renamed.insert(instance);
      if (chosen != nullptr) {
        // Composed with a choice of the first pass: the layout's port, as the cell names it, first.
        auto& mine = (*chosen)[std::string(instance)];
        std::map<std::string, std::string, std::less<>> composed;
        for (const std::string& port : symmetry.ports) {
          const auto before = mine.find(port);
          const std::string_view now = before == mine.end() ? std::string_view(port) : std::string_view(before->second);
          const auto to = best.find(now);
          composed[port] = std::string(to == best.end() ? now : to->second);
        }
        mine = std::move(composed);
      }
      if (extra_ports != nullptr) {
        for (Value& port : *extra_ports) {
          if (!port.is_mapping()) continue;
          Mapping& m = port.as_mapping();
          for (std::size_t k = 0; k < m.size(); ++k) {
            std::string_view name, port_name;
            if (!split_endpoint(m.value_at(k), name, port_name) || name != instance) continue;
            const auto to = best.find(port_name);
            if (to != best.end()) m.value_at(k) = Value::text(make_endpoint(instance, to->second));
          }
        }
      }
      std::vector<std::string> texts;
      for (const Place& p : at) {
        std::string_view name, port;
        split_endpoint(text_at(p), name, port);
        const auto to = best.find(port);
        texts.push_back(make_endpoint(instance, to == best.end() ? port : to->second));
      }
      for (std::size_t k = 0; k < at.size(); ++k) text_at(at[k]) = Value::text(std::move(texts[k]));
    }
  }
  if (!renamed.empty() && nets != nullptr && nets->is_sequence()) {
    for (Value& net : nets->as_sequence()) {
      if (!net.is_mapping()) continue;
      Value* p1 = net.as_mapping().find("p1");
      Value* p2 = net.as_mapping().find("p2");
      if (p1 != nullptr && p2 != nullptr) put_net(net.as_mapping(), *p1, *p2);
    }
    sort_lvs_mapping(layout);
  }
  return renamed.size();
}

}  // namespace photonyx::lvs::topology
