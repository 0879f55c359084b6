/*
 * Builds the progress text from a snapshot of the run, and separately estimates the seconds left
 * from running sums. Both are pure functions of their arguments: the caller keeps the counts up to
 * date and passes the estimate on in the facts. Without an estimate, the text simply ends earlier.
 */
#include "core/batch/status_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace photonyx::batch {
namespace {

std::string clock_text(double seconds) {
  // Rounded to whole seconds before the split into fields, so 59.6 reads "1:00" and never "0:60".
  // A negative time reads "0:00".
  const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", seconds);
  return text;
}

}  // namespace

std::string status_text(const StatusFacts& facts) {
  // Appended piece by piece: GCC 12 takes `"[" + std::string` for an overlapping copy (-Wrestrict).
  std::string text = "[";
  text.append(std::to_string(facts.done)).append("/").append(std::to_string(facts.total)).append("]");
  for (std::size_t i = 0; i < facts.building.size(); ++i) {
    text += i == 0 ? " " : ", ";
    text += facts.building[i].first;
    if (facts.building[i].second >= 0.1) text.append(" ").append(seconds_text(facts.building[i].second));
  }
  if (facts.failed > 0) text.append(" \u00b7 ").append(std::to_string(facts.failed)).append(" failed");
  if (facts.eta_seconds) text.append(" \u00b7 ETA ").append(clock_text(*facts.eta_seconds));
  return text;
}

std::optional<double> eta_seconds(const Durations& durations,
                                  const std::vector<std::pair<std::optional<double>, double>>& running,
                                  std::size_t at_once) {
  double sum = durations.waiting_known_sum + durations.finished_sum;
  std::size_t count = durations.waiting_known + durations.finished;
  for (const auto& [seconds, elapsed] : running) {
    if (!seconds) continue;
    sum += *seconds;
    ++count;
  }
  // Nothing known means no mean, and the division below would be by zero.
  if (count == 0) return std::nullopt;
  const double mean = sum / static_cast<double>(count);
  double left = durations.waiting_known_sum + mean * static_cast<double>(durations.waiting_unknown);
  // A cell that has outrun its expected time adds zero rather than shortening the others' share.
  // With one waiting cell known at 10 s, one finished in 20 s and two waiting unknown, the mean is
  // 15 and left starts at 40; a running unknown cell at 5 s adds 10, and two at once give 25 s.
  for (const auto& [seconds, elapsed] : running) left += std::max(0.0, seconds.value_or(mean) - elapsed);
  return left / static_cast<double>(std::max<std::size_t>(1, at_once));
}

}  // namespace photonyx::batch
