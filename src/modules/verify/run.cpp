// A verify run from its lock to its report: the cells handed to one executor in natural order, a
// console line for each as it ends, the status line on a terminal, the summary, and the report in
// every form asked for (verify_report.json always; --json, --junit, --html), however the run ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "core/batch/run_loop.hpp"
#include "core/common/errors.hpp"
#include "host/batch/console.hpp"
#include "host/batch/interrupts.hpp"
#include "host/batch/run.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

namespace batch = photonyx::batch;
namespace paths = photonyx::batch::paths;
using batch::CellResult;

// The format and version let a reader of the JSON recognise the document. The text of
// `verify_cells` in module.cpp states both, so a change here must be made there as well.
constexpr const char* kFormat = "photonyx-verify";
constexpr int kVersion = 1;
constexpr const char* kReportName = "verify_report.json";
// Lies in the report folder beside the reports. It keeps the last results that --skip-unchanged
// reads, and a sharded run uses the same name as a whole one.
constexpr const char* kStateName = ".verify_state.json";
// The summary lists this many failing cells; the report has them all.
constexpr std::size_t kListedFailures = 20;

// The steady clock is not moved when the system's time is set, so a duration cannot come out
// negative. It serves single cells and the whole run alike.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plan empties the paths of a cell whose name cannot be a file name; the report then shows
// null for them and not an empty string.
nb::object path_or_none(const std::string& path) {
  return path.empty() ? nb::none() : nb::object(host::path_text(path));
}

bool file_there(nb::handle path) { return !path.is_none() && host::is_regular_file(host::path_bytes(path)); }

// A control character as the console shows it: escaped, so that it cannot move the cursor.
void append_shown(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : text) {
    // A plain char may be signed, so a byte from 0x80 up could be negative, fail the comparison
    // and be escaped. Unsigned, the bytes of UTF-8 letters pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
      out += c;
      continue;
    }
    // Two hexadecimal digits, high half first: byte 0x1b has halves 1 and 11 and becomes the four
    // characters \x1b.
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
}

// The text on one line: its lines stripped and joined by blanks, as the error line shows it, with
// control characters escaped.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The bound includes the size, so the empty rest after a final newline is still looked at; then
  // start becomes size + 1 and the loop ends. For "a\n\n  b\r\n" the lines are "a", "", "b" and
  // "", and the result is "a b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // Blank lines add nothing, not even a separator, so the result has no blank at either end and
    // a text of blanks alone gives "".
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      append_shown(out, line);
    }
    start = end + 1;
  }
  return out;
}

// "yaml.scanner.ScannerError" as the error line names it: "ScannerError".
std::string short_type(const std::string& type) {
  const std::size_t dot = type.rfind('.');
  return dot == std::string::npos ? type : type.substr(dot + 1);
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The counts that are not 0, as a console line lists them: "Unknown Instances 1, Near Misses 2".
std::string nonzero_counts(nb::handle counts) {
  std::string text;
  // Follows the order of the dict, so the counts appear as the check listed them.
  for (auto [name, count] : nb::borrow<nb::dict>(counts)) {
    const auto n = nb::cast<long long>(count);
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += host::utf8(name) + " " + std::to_string(n);
  }
  return text;
}

// "CLEAN." or "6 MISMATCHES (Unknown Instances 1, ...)." for a check's entry.
std::string finding_text(nb::handle entry) {
  // Counts and mismatches are separate figures: items of a warning category are counted but are no
  // mismatches. With 0 mismatches and two such items the text is "CLEAN (Near Misses 2).", still a
  // clean cell.
  const auto mismatches = nb::cast<long long>(entry["mismatches"]);
  const std::string counts = nonzero_counts(entry["counts"]);
  if (mismatches == 0) return counts.empty() ? "CLEAN." : "CLEAN (" + counts + ").";
  return plural(mismatches, "MISMATCH", "MISMATCHES") + " (" + counts + ").";
}

nb::str shown_name(nb::handle name) {
  nb::str text = host::text_of(name);
  // A name with a newline or another unprintable character is shown as its repr, so that it cannot
  // break a console line in two.
  if (host::truth(text.attr("isprintable")())) return text;
  return host::repr_of(text);
}

// The two unchanged_ figures split `unchanged` and are not added to it again. The others, apart
// from `cells`, add up to `cells`, since totals() counts each cell under exactly one status.
struct Totals {
  long long cells = 0, clean = 0, mismatch = 0, error = 0, no_reference = 0, unchanged = 0, unchanged_clean = 0,
            unchanged_mismatch = 0, interrupted = 0, not_checked = 0;
};

// Holds one run's state. entries_, statuses_ and started_ run parallel to plan_.cells and share
// its index, which is also the index the executor hands back. Cells are not added or removed after
// construction, so an index stays valid for the whole run.
class VerifyRun {
 public:
  VerifyRun(const host::Services& host, const VerifyArguments& arguments, Plan& plan, CellChecks& checks)
      : host_(host),
        arguments_(arguments),
        plan_(plan),
        checks_(checks),
        state_(paths::join(plan.lvs_dir, kStateName)) {
    entries_.reserve(plan_.cells.size());
    statuses_.assign(plan_.cells.size(), Status::not_checked);
    started_.resize(plan_.cells.size());
    // Every cell gets its entry before the first check starts, so a report made at any moment,
    // even after an early interruption, lists all the cells of the plan.
    for (const CellPlan& cell : plan_.cells) entries_.push_back(first_entry(cell));
  }

  // The executor asks next_cell for work and passes each finished cell to take_done. If that ends
  // normally, the report is written and returned; any exception goes through drain and
  // end_abnormally and is then thrown on, so the caller sees the original error and the report
  // still exists.
  nb::dict execute(batch::Executor& executor) {
    warn_unused_references();
    progress_.emplace();
    const std::function<std::optional<std::size_t>()> next = [&] { return next_cell(); };
    const std::function<void(batch::CellDone&)> take = [&](batch::CellDone& done) { take_done(done); };
    try {
      batch::run_cells(executor, next, take);
    } catch (nb::python_error& e) {
      // What is_general_error does not accept, such as a KeyboardInterrupt, counts as an
      // interruption; other Python errors end the run as errors.
      const bool interrupted = !host::is_general_error(e);
      // Comes before the drain, so that the guard is already in place while results are collected
      // and the report is written.
      if (interrupted) hold_interrupts();
      // Cells that did finish are taken with their real results first. Only those still marked as
      // checking afterwards are given this error by end_abnormally.
      batch::drain(executor, take);
      end_abnormally(interrupted, e.value());
      throw;
    } catch (...) {
      batch::drain(executor, take);
      // An exception from the C++ side is turned into a Python error for the report alone; what is
      // thrown on is the original.
      end_abnormally(false, host::to_python_error(std::current_exception()).value());
      throw;
    }
    progress_->clear();
    // Set by take_done. In that case run_cells returned without an exception, because next_cell
    // merely stopped handing out cells, so the interruption has to be raised here.
    if (worker_interrupted_.is_valid()) {
      // A worker interrupted on its own (a signal sent to it alone) ends the run as an interruption
      // of this process would.
      hold_interrupts();
      nb::object error =
          nb::module_::import_("builtins")
              .attr("KeyboardInterrupt")("the worker process checking " +
                                         host::utf8(host::repr_of(worker_interrupted_)) + " was interrupted");
      end_abnormally(true, error);
      host::raise_error(PyExc_KeyboardInterrupt, host::utf8(host::text_of(error)));
    }
    const int status = exit_status();
    // The outcome "completed" says that the run reached its end, not that the cells are clean:
    // with a failing cell it stands beside exit status 1.
    nb::dict document = report("completed", status, nb::none());
    // Before the summary, which names these files: when one cannot be written, the error is raised
    // and no summary is printed.
    write_outputs(document, /*quietly=*/false);
    print_summary();
    return document;
  }

 private:
  // Sets every key that the report promises, so a cell that was never checked has the same shape
  // as a checked one, with nulls. A dict keeps the order of first insertion, so this is also the
  // order of the keys in the JSON.
  nb::dict first_entry(const CellPlan& cell) const {
    nb::dict entry;
    entry["name"] = cell.name;
    entry["folder"] = host::path_text(cell.folder);
    entry["status"] = status_key(Status::not_checked);
    entry["reference"] = cell.reference ? nb::object(host::path_text(*cell.reference)) : nb::none();
    entry["report"] = nb::none();
    entry["layout"] = nb::none();
    entry["log"] = nb::none();
    entry["counts"] = nb::none();
    entry["mismatches"] = nb::none();
    entry["total"] = nb::none();
    entry["first_item"] = nb::none();
    entry["items"] = nb::list();
    entry["error"] = nb::none();
    entry["seconds"] = nb::none();
    entry["last_status"] = nb::none();
    entry["picture"] = nb::none();
    entry["item_pictures"] = nb::list();
    entry["item_pictures_at_most"] = nb::none();
    entry["picture_error"] = nb::none();
    return entry;
  }

  void hold_interrupts() {
    // May be called more than once: the first call creates the guard, and it lasts until the
    // VerifyRun is destroyed, past the writing of the report.
    if (!held_) held_ = std::make_unique<host::batch::InterruptsHeld>();
  }

  void warn_unused_references() const {
    nb::object warn = host_.lookup("logger").attr("warning");
    for (const auto& [path, why] : plan_.unused_references) {
      const std::string shown =
          paths::is_within(path, plan_.root) ? paths::relpath(path, plan_.root, plan_.root) : path;
      warn(host::concat_text({host::make_text("reference file "), host::path_text(shown), host::make_text(" " + why)}));
    }
  }

  void line(const CellPlan& cell, const std::string& text, bool failing) {
    // The status line is taken off first, or the message would be appended to it on a terminal.
    progress_->clear();
    nb::str said =
        host::concat_text({host::make_text("[lvs] "), shown_name(cell.name), host::make_text("... " + text)});
    if (failing) {
      host_.log_error(said);
    } else {
      host_.log_info(said);
    }
  }

  // Settles here the cells that need no check (no reference, or unchanged) and goes on to the
  // next. It returns only the index of a cell to be checked, or nothing when the cells are used up
  // or the run is stopping.
  std::optional<std::size_t> next_cell() {
    while (!stopping_ && position_ < plan_.cells.size()) {
      // Advanced before anything is decided, so each cell is considered once, whichever branch it
      // takes.
      const std::size_t i = position_++;
      const CellPlan& cell = plan_.cells[i];
      nb::dict& entry = entries_[i];
      // A cell with a refusal is not reported as lacking a reference, even when it does: it passes
      // this test, so that the refusal is not hidden behind a milder status.
      if (!cell.reference && cell.refusal.empty()) {
        statuses_[i] = Status::no_reference;
        entry["status"] = status_key(Status::no_reference);
        line(cell, "NO REFERENCE.", arguments_.require_references);
        continue;
      }
      // Without a key there is nothing to compare the last result with, so such a cell is checked
      // even with --skip-unchanged.
      if (arguments_.skip_unchanged && cell.key) {
        if (std::optional<nb::dict> last = state_.last(cell.name, *cell.key); last && still_there(*last)) {
          take_unchanged(i, *last);
          continue;
        }
      }
      progress_->draw(i + 1, plan_.cells.size(), cell.name);
      // Marked before it is handed out: end_building finds the cells in flight by this status, and
      // the time each took is measured from started_.
      statuses_[i] = Status::checking;
      started_[i] = std::chrono::steady_clock::now();
      return i;
    }
    return std::nullopt;
  }

  // An unchanged cell's files must still be where its last result says, pictures included when
  // the page shows them.
  bool still_there(const nb::dict& last) const {
    if (!file_there(last["report"]) || !file_there(last["layout"])) return false;
    // Only a mismatch needs its picture, and only when the HTML page is asked for. A clean result
    // counts with its report and layout alone.
    if (plan_.pictures && nb::str("mismatch").equal(last["status"]) && !file_there(last["picture"])) return false;
    return true;
  }

  void take_unchanged(std::size_t i, const nb::dict& last) {
    // A deep copy, because the entry is changed below and holds nested lists and dicts; the stored
    // result must stay as it was read.
    nb::dict entry = nb::borrow<nb::dict>(nb::module_::import_("copy").attr("deepcopy")(last));
    // The status becomes "unchanged", so the earlier one is kept here. failing() and totals() read
    // it: a cell whose last result was a mismatch still fails the run.
    entry["last_status"] = last["status"];
    entry["status"] = status_key(Status::unchanged);
    entry["seconds"] = nb::none();
    // As this run names them: the cell and its place stay, the reference is the one taken now.
    entry["name"] = entries_[i]["name"];
    entry["folder"] = entries_[i]["folder"];
    entries_[i] = entry;
    statuses_[i] = Status::unchanged;
    const bool mismatch = nb::str("mismatch").equal(last["status"]);
    line(plan_.cells[i], "UNCHANGED: " + finding_text(entry), mismatch);
  }

  // Brings one finished cell into the run: its entry, its status and its console line. It also
  // serves the drain after an error, so it must cope with cells that end once the run is already
  // stopping.
  void take_done(batch::CellDone& done) {
    const std::size_t i = done.index;
    const CellPlan& cell = plan_.cells[i];
    nb::dict& entry = entries_[i];
    // Measured from the moment next_cell handed the cell out, so time spent waiting inside the
    // executor is included.
    entry["seconds"] = nb::float_(seconds_since(started_[i]));
    const CellResult& result = done.result;
    // The checks are told of a lost cell before its outcome is recorded, with the message and
    // whether it was an interruption.
    if (done.lost) checks_.lost(i, result.error_message, result.kind == CellResult::Kind::interrupted);
    switch (result.kind) {
      case CellResult::Kind::built: {
        nb::dict found =
            nb::borrow<nb::dict>(nb::module_::import_("json").attr("loads")(host::make_text(result.payload)));
        // The payload's keys overwrite those of the entry. The paths and the status are set after
        // this loop, so the plan's own paths win over anything of the same name in the payload.
        for (auto [key, value] : found) entry[key] = value;
        entry["report"] = host::path_text(cell.report);
        entry["layout"] = host::path_text(cell.layout);
        entry["log"] = host::path_text(cell.log);
        const bool mismatch = nb::cast<long long>(found["mismatches"]) > 0;
        statuses_[i] = mismatch ? Status::mismatch : Status::clean;
        entry["status"] = status_key(statuses_[i]);
        line(cell, finding_text(entry), mismatch);
        return;
      }
      case CellResult::Kind::interrupted:
        statuses_[i] = Status::interrupted;
        entry["status"] = status_key(Status::interrupted);
        entry["log"] = path_or_none(cell.log);
        set_error(entry, result);
        // No console line: the interruption's own line speaks for it.
        if (!worker_interrupted_.is_valid() && !done.lost) worker_interrupted_ = cell.name;
        // From now on next_cell returns nothing. Cells already handed out still come through here
        // and keep their results.
        stopping_ = true;
        return;
      // The three kinds differ in how the check ended, but all count as an error of this one cell;
      // the run goes on with the others.
      case CellResult::Kind::failed:
      case CellResult::Kind::no_outcome:
      case CellResult::Kind::escaped:
        statuses_[i] = Status::error;
        entry["status"] = status_key(Status::error);
        entry["log"] = path_or_none(cell.log);
        set_error(entry, result);
        line(cell, "ERROR: " + short_type(result.error_type) + ": " + one_line(result.error_message), true);
        return;
    }
  }

  static void set_error(nb::dict& entry, const CellResult& result) {
    nb::dict error;
    error["type"] = host::make_text(result.error_type);
    error["message"] = host::make_text(result.error_message);
    entry["error"] = error;
  }

  // The cells that an interruption or an error caught; returns those, in natural order.
  std::vector<std::size_t> end_building(bool interrupted, nb::handle error) {
    // Gathers the cells take_done has already marked as interrupted as well as those still being
    // checked. The latter get the status, time, log and error they lack; the former keep what they
    // have.
    std::vector<std::size_t> caught;
    CellResult described;
    host::batch::describe_error(error, described);
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      if (statuses_[i] == Status::interrupted) caught.push_back(i);
      if (statuses_[i] != Status::checking) continue;
      caught.push_back(i);
      statuses_[i] = interrupted ? Status::interrupted : Status::error;
      entries_[i]["status"] = status_key(statuses_[i]);
      entries_[i]["seconds"] = nb::float_(seconds_since(started_[i]));
      entries_[i]["log"] = path_or_none(plan_.cells[i].log);
      set_error(entries_[i], described);
    }
    return caught;
  }

  // Called while an exception is being handled, and noexcept: one that left this function would
  // end the process, hence the catch of everything. The caller then throws the original error on.
  void end_abnormally(bool interrupted, nb::handle error) noexcept {
    try {
      if (progress_) progress_->clear();
      // Must precede report(), which reads the statuses and entries that this call completes.
      const std::vector<std::size_t> caught = end_building(interrupted, error);
      nb::dict failure;
      failure["type"] = host::make_text(host::type_name_of(error));
      failure["message"] = host::text_of(error);
      // The exit status is given outright, 130 for an interruption and 1 for an error, since
      // exit_status() looks only at failing cells and could give 0 here.
      nb::dict document = report(interrupted ? "interrupted" : "error", interrupted ? 130 : 1, failure);
      write_outputs(document, /*quietly=*/true);
      // An ordinary error is told by the exception that is thrown on; only an interruption gets a
      // line of its own.
      if (!interrupted) return;
      nb::list shown;
      for (const std::size_t i : caught) shown.append(host::repr_of(host::text_of(plan_.cells[i].name)));
      long long checked = 0;
      // Counts the cells that were really checked in this run; unchanged ones and those without a
      // reference are left out. With 3 of 10 done and one in flight the line begins "Interrupted
      // while checking 'a': 3 of 10 cells checked".
      for (const Status s : statuses_) checked += s == Status::clean || s == Status::mismatch || s == Status::error;
      nb::str text = host::make_text("Interrupted");
      if (nb::len(shown) > 0) {
        text = host::concat_text({text, host::make_text(" while checking "), nb::str(", ").attr("join")(shown)});
      }
      text = host::concat_text({text,
                                host::make_text(": " + std::to_string(checked) + " of " +
                                                std::to_string(plan_.cells.size()) + " cells checked; verify report: "),
                                host::path_text(report_path()), host::make_text("\n")});
      host::write_text(host::standard_error(), text);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the error that ends the command matters more
    }
  }

  std::string report_path() const {
    // A shard's report carries its index and count in its name, so the shards of one run can share
    // a folder without overwriting each other's reports.
    if (plan_.shard)
      return paths::join(plan_.lvs_dir, photonyx::batch::shard_report_name("verify_report", *plan_.shard));
    return paths::join(plan_.lvs_dir, kReportName);
  }

  Totals totals() const {
    Totals t;
    t.cells = static_cast<long long>(statuses_.size());
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      switch (statuses_[i]) {
        case Status::clean: ++t.clean; break;
        case Status::mismatch: ++t.mismatch; break;
        case Status::error: ++t.error; break;
        case Status::no_reference: ++t.no_reference; break;
        case Status::unchanged:
          ++t.unchanged;
          if (nb::str("mismatch").equal(entries_[i]["last_status"])) {
            ++t.unchanged_mismatch;
          } else {
            ++t.unchanged_clean;
          }
          break;
        case Status::interrupted: ++t.interrupted; break;
        // A cell still being checked has no result yet, so it is counted together with those never
        // started.
        case Status::checking:
        case Status::not_checked: ++t.not_checked; break;
      }
    }
    return t;
  }

  // The one rule for what fails a run: the exit status, the report's `failing` figures and the
  // list in the summary all use it. Interrupted and unchecked cells are not failing, as an
  // abnormal end sets its own status.
  bool failing(std::size_t i) const {
    switch (statuses_[i]) {
      case Status::mismatch:
      case Status::error: return true;
      case Status::unchanged: return nb::str("mismatch").equal(entries_[i]["last_status"]);
      case Status::no_reference: return arguments_.require_references;
      default: return false;
    }
  }

  int exit_status() const {
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      if (failing(i)) return 1;
    }
    return 0;
  }

  nb::dict arguments_dict() const {
    nb::dict shown;
    nb::list patterns;
    if (!arguments_.patterns.is_none()) {
      // A lone string is one pattern. Iterating over it would give its characters, so "mzi_*" is
      // recorded as a list of one; None gives an empty list.
      if (host::is_text(arguments_.patterns)) {
        patterns.append(arguments_.patterns);
      } else {
        for (nb::handle p : arguments_.patterns) patterns.append(p);
      }
    }
    shown["patterns"] = patterns;
    shown["references"] = arguments_.references;
    shown["pdk"] = arguments_.pdk;
    shown["jobs"] = arguments_.jobs;
    shown["tolerance"] = arguments_.tolerance;
    shown["extra_checks"] = nb::bool_(arguments_.extra_checks);
    shown["match"] = arguments_.match;
    shown["skip_unchanged"] = nb::bool_(arguments_.skip_unchanged);
    shown["require_references"] = nb::bool_(arguments_.require_references);
    shown["json"] = arguments_.json;
    shown["junit"] = arguments_.junit;
    shown["html"] = arguments_.html;
    return shown;
  }

  // Builds the document from the present state without changing it, so it serves a completed run
  // and a broken-off one alike; only the outcome, the status and the error differ.
  nb::dict report(const char* outcome, int status, nb::handle error) const {
    const Totals t = totals();
    nb::dict totals_dict;
    totals_dict["cells"] = t.cells;
    totals_dict["clean"] = t.clean;
    totals_dict["mismatch"] = t.mismatch;
    totals_dict["error"] = t.error;
    totals_dict["no_reference"] = t.no_reference;
    totals_dict["unchanged"] = t.unchanged;
    totals_dict["interrupted"] = t.interrupted;
    totals_dict["not_checked"] = t.not_checked;
    totals_dict["failing"] = [&] {
      long long n = 0;
      // Adds 1 for each failing cell. Unchanged cells with an old mismatch are included, so with 1
      // mismatch, 1 error and 2 such cells the figure is 4.
      for (std::size_t i = 0; i < statuses_.size(); ++i) n += failing(i);
      return n;
    }();

    nb::list categories;
    for (nb::handle category : host_.lookup("CATEGORIES")) {
      nb::dict c;
      c["name"] = category.attr("name");
      c["key"] = category.attr("key");
      c["colour"] = category.attr("colour");
      c["informational"] = category.attr("informational");
      // The level this run checked it with: the project's, else its default.
      c["severity"] = category.attr("severity");
      // The plan sets this option only when the project has levels of its own, and these may name
      // just some categories; the rest keep the default set above.
      if (plan_.check_options.contains("severity")) {
        nb::object levels = plan_.check_options["severity"];
        if (nb::cast<bool>(levels.attr("__contains__")(category.attr("key"))))
          c["severity"] = levels[category.attr("key")];
      }
      categories.append(c);
    }
    nb::list unused;
    for (const auto& [path, why] : plan_.unused_references) {
      nb::dict u;
      u["path"] = host::path_text(path);
      u["why"] = host::make_text(why);
      unused.append(u);
    }
    nb::list cells;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // A shallow copy, so that `failing` goes into the document only. entries_ itself is what
      // save_state records, and whether a cell fails depends on this run's options.
      nb::dict entry = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(entries_[i]));
      entry["failing"] = nb::bool_(failing(i));
      cells.append(entry);
    }

    nb::dict document;
    document["format"] = kFormat;
    document["version"] = kVersion;
    document["command"] = "verify";
    document["arguments"] = arguments_dict();
    document["root"] = host::path_text(plan_.root);
    document["report_dir"] = host::path_text(plan_.lvs_dir);
    document["references_dir"] = host::path_text(plan_.references_dir);
    document["pdk"] = plan_.pdk_name;
    document["started"] = plan_.started_text;
    document["duration_seconds"] = nb::float_(seconds_since(plan_.started));
    document["outcome"] = outcome;
    document["exit_status"] = status;
    document["error"] = nb::borrow(error);
    document["categories"] = categories;
    document["unused_references"] = unused;
    document["totals"] = totals_dict;
    document["cells"] = cells;
    if (plan_.shard) {
      nb::dict shard;
      shard["index"] = plan_.shard->index;
      shard["count"] = plan_.shard->count;
      document["shard"] = shard;
    }
    return document;
  }

  // The report's files, and the state of the cells checked. After an abnormal end nothing here may
  // raise: the error that ends the run matters more.
  void write_outputs(const nb::dict& document, bool quietly) {
    // Runs one output. Quietly, each failure is swallowed on its own, so the outputs after it are
    // still tried; otherwise the first failure is raised and those after it are not written.
    const auto step = [&](auto&& write) {
      if (!quietly) {
        write();
        return;
      }
      try {
        write();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
      }
    };
    // First, so that the results of finished checks are kept even when a report file cannot be
    // written afterwards.
    step([&] { save_state(); });
    step([&] {
      nb::object text =
          nb::module_::import_("json").attr("dumps")(document, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false);
      std::string bytes = host::utf8(text);
      bytes.push_back('\n');
      batch::write_whole_file(report_path(), bytes);
    });
    if (!arguments_.json.is_none()) step([&] { host_.lookup("write_json")(document, arguments_.json); });
    if (!arguments_.junit.is_none()) step([&] { host_.lookup("write_junit")(document, arguments_.junit); });
    if (!arguments_.html.is_none()) step([&] { host_.lookup("write_html")(document, arguments_.html); });
  }

  // A cell's last result is kept under its key when it was clean or had mismatches; a cell that
  // failed, was interrupted or has no reference now is checked again next time.
  void save_state() {
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      const CellPlan& cell = plan_.cells[i];
      switch (statuses_[i]) {
        case Status::clean:
        case Status::mismatch:
          if (cell.key) {
            state_.record(cell.name, *cell.key, entries_[i]);
          } else {
            // Without a key the new result cannot be recognised next time, and an older record
            // would no longer describe the cell, so it is dropped.
            state_.forget(cell.name);
          }
          break;
        case Status::error:
        case Status::interrupted:
        case Status::no_reference: state_.forget(cell.name); break;
        // An unchanged cell keeps the record it was taken from, and a cell this run never reached
        // keeps its earlier one.
        default: break;
      }
    }
    state_.save();
  }

  // Goes to standard error, which leaves standard output to the JSON that `--json -` writes there.
  void print_summary() const {
    const Totals t = totals();
    // Clean cells are always named, the other groups only when there are any: "12 cells: 9 clean,
    // 2 with mismatches, 1 with an error."
    std::string head = plural(t.cells, "cell", "cells") + ": " + std::to_string(t.clean) + " clean";
    if (t.mismatch) head += ", " + std::to_string(t.mismatch) + " with mismatches";
    if (t.error) head += ", " + std::to_string(t.error) + (t.error == 1 ? " with an error" : " with errors");
    if (t.no_reference) head += ", " + std::to_string(t.no_reference) + " without a reference";
    if (t.unchanged) {
      head += ", " + std::to_string(t.unchanged) + " unchanged (" + std::to_string(t.unchanged_clean) + " clean, " +
              std::to_string(t.unchanged_mismatch) + " with mismatches)";
    }
    if (t.interrupted) head += ", " + std::to_string(t.interrupted) + " interrupted";
    if (t.not_checked) head += ", " + std::to_string(t.not_checked) + " not checked";
    nb::list lines;
    lines.append(host::make_text(head + ".\n"));

    std::vector<std::size_t> failing_cells;
    for (std::size_t i = 0; i < statuses_.size(); ++i) {
      if (failing(i)) failing_cells.push_back(i);
    }
    if (!failing_cells.empty()) lines.append(host::make_text("Failing cells, with the first item of each:\n"));
    // Stops at the limit, while failing_cells holds them all for the remainder below: of 23
    // failing cells, 20 are listed and the line after them says "... and 3 more".
    for (std::size_t k = 0; k < failing_cells.size() && k < kListedFailures; ++k) {
      const std::size_t i = failing_cells[k];
      const nb::dict& entry = entries_[i];
      std::string what;
      std::string where;
      if (statuses_[i] == Status::error) {
        what = "ERROR: " + short_type(host::utf8(entry["error"]["type"])) + ": " +
               one_line(host::utf8(entry["error"]["message"]));
        // A cell refused for its name has no log, so no log line is shown for it.
        if (!entry["log"].is_none()) where = "    log: " + host::path_bytes(entry["log"]) + "\n";
      } else if (statuses_[i] == Status::no_reference) {
        what = "no reference";
      } else {
        // Only mismatches and unchanged cells with an old mismatch get here. Both have a number in
        // this field, where a cell without a result has None and the cast would fail.
        const auto n = nb::cast<long long>(entry["mismatches"]);
        what = plural(n, "mismatch", "mismatches") + (statuses_[i] == Status::unchanged ? ", unchanged" : "");
        if (!entry["first_item"].is_none()) what += ": " + one_line(host::utf8(entry["first_item"]));
        where = "    report: " + host::path_bytes(entry["report"]) + "\n";
      }
      lines.append(host::concat_text({host::make_text("  "), shown_name(plan_.cells[i].name),
                                      host::make_text(": " + what + "\n"), host::path_text(where)}));
    }
    if (failing_cells.size() > kListedFailures) {
      lines.append(host::make_text("  ... and " + std::to_string(failing_cells.size() - kListedFailures) +
                                   " more: the verify report lists them all\n"));
    }
    lines.append(
        host::concat_text({host::make_text("Verify report: "), host::path_text(report_path()), host::make_text("\n")}));
    for (const auto& [option, label] :
         {std::pair{&arguments_.junit, "JUnit: "}, std::pair{&arguments_.html, "HTML: "}}) {
      if (option->is_none()) continue;
      lines.append(host::concat_text({host::make_text(label), host::text_of(*option), host::make_text("\n")}));
    }
    host::write_text(host::standard_error(), nb::str("").attr("join")(lines));
  }

  // The four references are borrowed: the services, arguments, plan and checks must outlive this
  // object, as they do in run_checks.
  const host::Services& host_;
  const VerifyArguments& arguments_;
  Plan& plan_;
  CellChecks& checks_;
  CheckState state_;
  std::vector<nb::dict> entries_;
  std::vector<Status> statuses_;
  std::vector<std::chrono::steady_clock::time_point> started_;
  std::optional<host::batch::ProgressLine> progress_;
  std::unique_ptr<host::batch::InterruptsHeld> held_;
  // The name of the first cell whose own worker was interrupted; not a valid object until then,
  // which is how execute tells the two cases apart.
  nb::object worker_interrupted_;
  std::size_t position_ = 0;
  bool stopping_ = false;
};

}  // namespace

// These words are stored in the report and in the state file, and "mismatch" is compared as text
// in still_there, take_unchanged, totals and failing. Changing one breaks those comparisons and
// the results already saved.
const char* status_key(Status status) {
  switch (status) {
    case Status::not_checked: return "not_checked";
    case Status::checking: return "checking";
    case Status::clean: return "clean";
    case Status::mismatch: return "mismatch";
    case Status::error: return "error";
    case Status::no_reference: return "no_reference";
    case Status::unchanged: return "unchanged";
    case Status::interrupted: return "interrupted";
  }
  return "not_checked";
}

nb::dict run_checks(const host::Services& host, const VerifyArguments& arguments, Plan& plan, CellChecks& checks,
                    batch::Executor& executor) {
  // The folder has to exist before the lock, which is taken on it.
  host::make_directories(plan.lvs_dir);
  // One run per report folder: a second run would write the same files.
  const batch::RunLock lock(plan.lvs_dir);
  // SIGTERM stops the run as Ctrl-C does; set before any worker is forked, so the workers stop so too.
  const host::batch::TerminationAsInterrupt termination;
  // Made after the lock is held, so that the saved state is opened and later written within one
  // run's turn. Locals are destroyed in reverse order, so the lock is released last.
  VerifyRun run(host, arguments, plan, checks);
  return run.execute(executor);
}

}  // namespace photonyx::cli::verify
