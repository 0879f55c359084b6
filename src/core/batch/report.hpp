// The record of a batch run, and what the build report and the summary say from it: one entry per
// cell in building order with its status, its result and its time; the totals; the report's cells
// in natural order of the names; the failed cells the summary lists; how the run ended.
//
// The names and the placed cells' files stay the caller's (the host keeps them with the cells);
// where the record needs them, the caller gives the names' texts, one per entry, and the files of
// a placed entry.
//
//   RunRecord record;
//   record.select();                               // a cell the run will build, not attempted yet
//   const std::size_t i = record.place();          // the next cell, placed: its files are known
//   record.begin(i);
//   record.finish(i, result);                      // built, failed or interrupted, and its time
//   Totals totals = record.totals();
//   for (std::size_t i : record.report_order(names)) write(record.report_cell(i, files_of(i)));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/cell_files.hpp"
#include "core/batch/cell_result.hpp"

namespace photonyx::batch {

// The statuses of a cell in the build report.
// `unchanged`: not built, since its inputs and outputs are those of its last build (--skip-unchanged).
enum class CellStatus : std::uint8_t { not_attempted, building, built, failed, skipped, interrupted, unchanged };

// The status as the build report writes it; a cell still building when the run ended reads
// "interrupted".
const char* status_name(CellStatus status);

struct CellRecord {
  CellStatus status = CellStatus::not_attempted;
  CellResult result;
  double seconds = -1.0;  // the build's wall time; negative for a cell not built
  std::chrono::steady_clock::time_point started;
};

struct Totals {
  std::size_t cells = 0;
  std::size_t built = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::size_t unchanged = 0;
  std::size_t interrupted = 0;  // a cell still building when the run ended counts here
  std::size_t not_attempted = 0;
};

// A cell's error in the report: its type (none when it has no type) and its message.
struct ReportError {
  std::optional<std::string> type;
  std::string message;
};

// One cell of the build report. Paths are file-system bytes; nothing stands for the report's null.
struct ReportCell {
  std::size_t index = 0;  // the record's entry
  const char* status = "";
  std::optional<std::string> gds;  // the files in place for the cell
  std::optional<std::string> ports;
  std::optional<std::string> log;
  std::optional<double> seconds;
  std::optional<ReportError> error;
};

// What the summary says after the totals line.
struct Summary {
  // "12 cells: 9 built, 2 failed, 1 skipped.\n"; with unchanged cells "12 cells: 2 built, 10 unchanged.\n"
  // (a count of failed or skipped cells shown only when it is not zero)
  std::string head;
  std::vector<std::size_t> listed;  // the failed cells listed by name, in natural order of the names
  std::size_t more = 0;             // the failed cells after those
};

// "  ... and 3 more: the build report lists them all\n"
std::string more_failures_line(std::size_t more);

// Why a cell failed, as its line in the summary says it: "<type>: <message>" (the message alone for
// an error without a type), on one line (the message's lines stripped of blanks and joined by one
// blank, empty ones dropped) and cut to at most `max_characters` characters, the last three "...".
//   failure_reason({type "KeyError", message "PDK 'demo' has no cell 'tapr'"}, 200)
//     == "KeyError: PDK 'demo' has no cell 'tapr'"
std::string failure_reason(const CellResult& result, std::size_t max_characters);

// The last line of a run that a failure under --on-error stop ended, with its line end: "error:
// <Type>: <message>", the line every command ends with when an error stops it (the type without its
// module, the message on one line, whole).
std::string stop_line(const CellResult& result);

// How a run that went through all its cells (or stopped at a failure) ends: its outcome as the
// report writes it, and the command's exit status.
struct Ending {
  const char* outcome = "completed";
  int exit_status = 0;
};

// "stopped" and 1 after a failure under --on-error stop; else "no_outcome" and 2 when a cell gave
// neither a component nor an error; else "completed", with 1 when a cell failed under
// --fail-on-error, and 0.
Ending completed_ending(bool stopped, bool no_outcome, bool fail_on_error, const Totals& totals);

class RunRecord {
 public:
  // A cell the run will build, in building order, before it is placed: a command that names all its
  // cells first gets them all in the report, also those an ending left unbuilt.
  std::size_t select();
  // The next cell placed, its files known: the next selected entry, or a new one past them.
  std::size_t place();

  std::size_t size() const { return entries_.size(); }
  std::size_t placed() const { return placed_; }
  bool is_placed(std::size_t index) const { return index < placed_; }
  const CellRecord& operator[](std::size_t index) const { return entries_[index]; }

  void skip(std::size_t index) { entries_[index].status = CellStatus::skipped; }
  void keep_unchanged(std::size_t index) { entries_[index].status = CellStatus::unchanged; }
  // The run keeps unchanged cells: the summary counts them, even when there are none.
  void count_unchanged() { count_unchanged_ = true; }
  // The cells building now.
  std::size_t building_count() const;
  // Building, from now on.
  void begin(std::size_t index);
  // The cell's result, and its time since begin(). A cell without an outcome gets a message saying
  // so when its result has none.
  CellStatus finish(std::size_t index, const CellResult& result);
  // The run ends by an error or an interruption: each cell still building becomes interrupted (or
  // failed), with the error's type and message, and its time so far. Returns the cells the ending
  // caught, in building order: those, and those already interrupted where they were built.
  std::vector<std::size_t> end_building(bool interrupted, const std::string& type, const std::string& message);

  Totals totals() const;
  // The entries in the report's order: natural order of `names` (the texts of the cells' names, one
  // per entry).
  std::vector<std::size_t> report_order(const std::vector<std::string>& names) const;
  // Entry `index` as the report shows it; `placed_files` are its files, null when it was not placed.
  ReportCell report_cell(std::size_t index, const CellFiles* placed_files) const;
  // The summary: the totals line, and the first `listed_at_most` failed cells in natural order.
  Summary summary(const std::vector<std::string>& names, std::size_t listed_at_most) const;

 private:
  std::vector<CellRecord> entries_;
  std::size_t placed_ = 0;
  bool count_unchanged_ = false;
};

}  // namespace photonyx::batch
