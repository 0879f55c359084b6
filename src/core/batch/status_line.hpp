// The text of a batch run's status line on a terminal, and the estimate of the time left in it.
//
//   StatusFacts facts{3, 40, 1, {{"mzi", 0.0}, {"ring", 2.1}}, 42.0};
//   status_text(facts) == "[3/40] mzi, ring 2.1s · 1 failed · ETA 0:42"
//
// The ETA is ninja's %E made from what is known of each cell still to build: the seconds its last
// build took (a build state records them), else the mean of those known, this run's builds
// included; the cells being built count with what is left of theirs. It is spread over the cells
// that run at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace photonyx::batch {

struct StatusFacts {
  std::size_t done = 0;  // cells with an end: built, failed, skipped, unchanged
  std::size_t total = 0;
  std::size_t failed = 0;
  std::vector<std::pair<std::string, double>> building;  // name (UTF-8) and the seconds it has run
  std::optional<double> eta_seconds;
};

// "[3/40] mzi, ring 2.1s · 1 failed · ETA 0:42": a cell's time is shown once it has run for a
// tenth of a second; no failures and no estimate leave their parts out. ETA as m:ss, or h:mm:ss
// from an hour on.
std::string status_text(const StatusFacts& facts);

// What the run knows of the time its cells take, kept as it goes (no pass over the cells per
// redraw): the cells still to start with and without a known duration, and the builds finished.
struct Durations {
  double waiting_known_sum = 0;
  std::size_t waiting_known = 0;
  std::size_t waiting_unknown = 0;
  double finished_sum = 0;
  std::size_t finished = 0;
};

// The seconds left, from `durations` and the cells being built (each with its known seconds or
// nothing, and the seconds it has run), spread over `at_once` cells at a time. Nothing when no
// duration at all is known.
std::optional<double> eta_seconds(const Durations& durations,
                                  const std::vector<std::pair<std::optional<double>, double>>& running,
                                  std::size_t at_once);

}  // namespace photonyx::batch
