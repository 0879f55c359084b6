/*
 * Keeps the state of each cell in a batch run and turns it into the run's report, its summary and
 * its one-line error texts. RunRecord holds one entry per cell, and a cell's index is its position
 * in that list. Entries come from select() or place(); begin() then starts a cell's clock, and
 * finish() stores its result and closes it. Cells still open when the run ends are closed by
 * end_building(). The totals, report cells and summary are computed from the entries on demand, so
 * they show the state at the moment of the call.
 */
#include "core/batch/report.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/batch/natural_order.hpp"
#include "core/common/utf8.hpp"

namespace photonyx::batch {
namespace {

using Clock = std::chrono::steady_clock;

// The newline is left out because one_line() splits on it; '\r' is in, so lines ending in CRLF
// lose both characters.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The lines of `text` stripped of blanks and joined by one blank, empty ones dropped.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive: the last line sets `end` to the size, and `start` then becomes size +
  // 1, which ends the loop. Empty text takes one pass and adds nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    if (last > first) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(first, last - first));
    }
    start = end + 1;
  }
  return out;
}

// "yaml.scanner.ScannerError" -> "ScannerError".
std::string_view last_part(std::string_view type) {
  // The result is a view into `type`, so it must not outlive that string. A name without a dot
  // comes back whole.
  const std::size_t dot = type.rfind('.');
  return dot == std::string_view::npos ? type : type.substr(dot + 1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::optional<std::string> path_or_none(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

// A cell still building reads as "interrupted", the same way totals() counts it. The switch has no
// default, so compilers that check enum switches can point out a status added later; the final
// return serves values outside the cases.
const char* status_name(CellStatus status) {
  switch (status) {
    case CellStatus::not_attempted: return "not_attempted";
    case CellStatus::building: return "interrupted";
    case CellStatus::built: return "built";
    case CellStatus::failed: return "failed";
    case CellStatus::skipped: return "skipped";
    case CellStatus::interrupted: return "interrupted";
    case CellStatus::unchanged: return "unchanged";
  }
  return "failed";
}

std::string more_failures_line(std::size_t more) {
  return "  ... and " + std::to_string(more) + " more: the build report lists them all\n";
}

// Characters are counted as code points while `cut` is a byte offset, so the text is walked once
// for both. With a limit of 10, `cut` is set where the eighth character starts: a text of 12
// characters becomes 7 plus "...", and one of exactly 10 is returned whole.
std::string failure_reason(const CellResult& result, std::size_t max_characters) {
  std::string text = one_line(result.error_message);
  if (!result.error_type.empty()) text = text.empty() ? result.error_type : result.error_type + ": " + text;
  // Cut at a character's start, never inside one, leaving room for the dots.
  std::size_t i = 0;
  std::size_t characters = 0;
  std::size_t cut = std::string::npos;
  while (i < text.size()) {
    // Recorded before the character is counted, so `cut` is set whenever the text turns out too
    // long. For limits of 3 or less it is 0, and only the dots remain.
    if (characters == (max_characters > 3 ? max_characters - 3 : 0)) cut = i;
    next_code_point(text, i);
    ++characters;
  }
  if (characters <= max_characters) return text;
  return text.substr(0, cut) + "...";
}

// Unlike failure_reason(), this drops the module part of the type and keeps the message at full
// length. An empty type reads as "Error", and an empty message leaves out the colon.
std::string stop_line(const CellResult& result) {
  std::string line = "error: ";
  line.append(last_part(result.error_type.empty() ? std::string_view("Error") : std::string_view(result.error_type)));
  const std::string message = one_line(result.error_message);
  if (!message.empty()) line.append(": ").append(message);
  line.push_back('\n');
  return line;
}

// The order of the tests is the precedence: a stopped run is "stopped" even if it also had no
// outcome. Failed cells alone still give "completed", with 1 instead of 0 only when
// `fail_on_error` is set.
Ending completed_ending(bool stopped, bool no_outcome, bool fail_on_error, const Totals& totals) {
  if (stopped) return {"stopped", 1};
  if (no_outcome) return {"no_outcome", 2};
  return {"completed", fail_on_error && totals.failed > 0 ? 1 : 0};
}

std::size_t RunRecord::select() {
  entries_.emplace_back();
  return entries_.size() - 1;
}

// Placing first walks through the entries that select() made and adds one only when they run out.
// Counting from 0 after three select() calls, the first three calls return 0, 1 and 2, and the
// fourth adds entry 3.
std::size_t RunRecord::place() {
  const std::size_t index = placed_++;
  if (index >= entries_.size()) entries_.emplace_back();
  return index;
}

// `index` must come from select() or place(), as it is not range-checked. finish() and
// end_building() measure the cell's time from the start set here.
void RunRecord::begin(std::size_t index) {
  entries_[index].status = CellStatus::building;
  entries_[index].started = Clock::now();
}

CellStatus RunRecord::finish(std::size_t index, const CellResult& result) {
  CellRecord& entry = entries_[index];
  entry.result = result;
  entry.seconds = seconds_since(entry.started);
  using Kind = CellResult::Kind;
  // Every kind other than built and interrupted counts as failed, no_outcome included.
  entry.status = result.kind == Kind::built         ? CellStatus::built
                 : result.kind == Kind::interrupted ? CellStatus::interrupted
                                                    : CellStatus::failed;
  // Filled in on the entry's own copy, since `result` is const. With a message present,
  // report_cell() gives the cell an error.
  if (result.kind == Kind::no_outcome && entry.result.error_message.empty()) {
    entry.result.error_message = "the cell gave neither a component nor an error";
  }
  return entry.status;
}

std::size_t RunRecord::building_count() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const CellRecord& e) { return e.status == CellStatus::building; }));
}

// Returns, in index order, the cells that were already interrupted as well as those closed here.
// The former keep the result they have; only the latter get `type` and `message`.
std::vector<std::size_t> RunRecord::end_building(bool interrupted, const std::string& type,
                                                 const std::string& message) {
  std::vector<std::size_t> caught;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    CellRecord& entry = entries_[i];
    // Tested before the status changes below, so a cell closed in this pass is not added twice.
    if (entry.status == CellStatus::interrupted) caught.push_back(i);
    if (entry.status != CellStatus::building) continue;
    caught.push_back(i);
    entry.seconds = seconds_since(entry.started);
    entry.status = interrupted ? CellStatus::interrupted : CellStatus::failed;
    entry.result.error_type = type;
    entry.result.error_message = message;
  }
  return caught;
}

Totals RunRecord::totals() const {
  Totals totals;
  totals.cells = entries_.size();
  for (const CellRecord& entry : entries_) {
    switch (entry.status) {
      case CellStatus::built: ++totals.built; break;
      case CellStatus::failed: ++totals.failed; break;
      case CellStatus::skipped: ++totals.skipped; break;
      case CellStatus::unchanged: ++totals.unchanged; break;
      case CellStatus::interrupted:
      case CellStatus::building: ++totals.interrupted; break;
      case CellStatus::not_attempted: ++totals.not_attempted; break;
    }
  }
  return totals;
}

std::vector<std::size_t> RunRecord::report_order(const std::vector<std::string>& names) const {
  return natural_sort(names);
}

// Without `placed_files` the cell is reported with no paths. Otherwise the status decides how far
// a path is trusted: this run's own result says what it kept, while leftovers of earlier builds
// are looked up on disk.
ReportCell RunRecord::report_cell(std::size_t index, const CellFiles* placed_files) const {
  const CellRecord& entry = entries_[index];
  ReportCell cell;
  cell.index = index;
  cell.status = status_name(entry.status);
  if (placed_files != nullptr) {
    const CellFiles& files = *placed_files;
    switch (entry.status) {
      case CellStatus::built:
      case CellStatus::failed:
        if (entry.result.gds_kept) cell.gds = path_or_none(files.gds);
        if (entry.result.ports_kept) cell.ports = path_or_none(files.ports);
        cell.log = path_or_none(files.log);
        break;
      case CellStatus::skipped:
      case CellStatus::unchanged:
        // What an earlier build left: its GDSII file, which made this run skip the cell, and the
        // ports and log that are still there.
        cell.gds = path_or_none(files.gds);
        if (exists_quietly(files.ports)) cell.ports = path_or_none(files.ports);
        if (exists_quietly(files.log)) cell.log = path_or_none(files.log);
        break;
      case CellStatus::interrupted:
      case CellStatus::building:
      case CellStatus::not_attempted:
        // Nothing of this run's build stays for such a cell, but an earlier build's files do: the
        // report says what is there, as a later run with skip-existing will find it.
        if (exists_quietly(files.gds)) cell.gds = path_or_none(files.gds);
        if (exists_quietly(files.ports)) cell.ports = path_or_none(files.ports);
        if (exists_quietly(files.log)) cell.log = path_or_none(files.log);
        break;
    }
  }
  // A negative time means the cell was not timed, and its seconds stay unset.
  if (entry.seconds >= 0) cell.seconds = entry.seconds;
  if (!entry.result.error_type.empty() || !entry.result.error_message.empty()) {
    ReportError error;
    if (!entry.result.error_type.empty()) error.type = entry.result.error_type;
    error.message = entry.result.error_message;
    cell.error = std::move(error);
  }
  return cell;
}

// `names` must hold every cell's name at the cell's index. The head takes one of two forms, such
// as "5 cells: 2 built, 3 unchanged." or "5 cells: 4 built, 1 failed, 0 skipped."
Summary RunRecord::summary(const std::vector<std::string>& names, std::size_t listed_at_most) const {
  const Totals totals = this->totals();
  Summary summary;
  summary.head = std::to_string(totals.cells) + " cells: " + std::to_string(totals.built) + " built";
  if (count_unchanged_ || totals.unchanged > 0) {
    // A run that keeps most cells says so first; zero counts would only crowd the line.
    if (totals.failed > 0) summary.head += ", " + std::to_string(totals.failed) + " failed";
    if (totals.skipped > 0) summary.head += ", " + std::to_string(totals.skipped) + " skipped";
    summary.head += ", " + std::to_string(totals.unchanged) + " unchanged";
  } else {
    summary.head += ", " + std::to_string(totals.failed) + " failed, " + std::to_string(totals.skipped) + " skipped";
  }
  if (totals.not_attempted > 0) summary.head += ", " + std::to_string(totals.not_attempted) + " not attempted";
  summary.head += ".\n";

  std::vector<std::size_t> failed;
  std::vector<std::string> failed_names;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].status != CellStatus::failed) continue;
    failed.push_back(i);
    failed_names.push_back(names[i]);
  }
  const std::vector<std::size_t> order = natural_sort(failed_names);
  // `order` holds positions within the failed cells, so `failed` maps them back to cell indices.
  // If cell 4 "c10" and cell 7 "c2" failed, `order` is {1, 0} and the list is {7, 4}.
  for (std::size_t k = 0; k < order.size() && k < listed_at_most; ++k) summary.listed.push_back(failed[order[k]]);
  // Cannot wrap below zero, because the list takes at most one item per failed cell: 5 failures
  // with a limit of 3 leave 2.
  summary.more = failed.size() - summary.listed.size();
  return summary;
}

}  // namespace photonyx::batch
