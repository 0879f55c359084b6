#include "host/batch/run.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "core/batch/natural_order.hpp"
#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/workers.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace paths = photonyx::batch::paths;

constexpr const char* kReportName = "build_report.json";
// A worker retires after this many cells and a fresh fork takes over: KLayout's cost of writing a
// cell grows with the cells already in the layout, and a worker's layout holds every cell it built.
constexpr std::size_t kCellsPerWorker = 200;
// The summary lists this many failed cells by name; the report has them all.
constexpr std::size_t kListedFailures = 20;

const char* status_name(CellStatus status) {
  switch (status) {
    case CellStatus::not_attempted: return "not_attempted";
    case CellStatus::building: return "interrupted";  // a cell still building when the run ended
    case CellStatus::built: return "built";
    case CellStatus::failed: return "failed";
    case CellStatus::skipped: return "skipped";
    case CellStatus::interrupted: return "interrupted";
  }
  return "failed";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "RuntimeError", "yaml.scanner.ScannerError": the module is left out for built-in types.
std::string type_text(nb::handle type) {
  const std::string name = utf8(nb::str(type.attr("__qualname__")));
  nb::object module = nb::getattr(type, "__module__", nb::none());
  if (!PyUnicode_Check(module.ptr())) return name;
  const std::string where = utf8(module);
  return where == "builtins" ? name : where + "." + name;
}

// str(error), or a stand-in when its __str__ fails: a report must not fail on a broken error.
std::string message_text(nb::handle error) {
  PyObject* text = PyObject_Str(error.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "<the error's text could not be made>";
  }
  const nb::str owned = nb::steal<nb::str>(text);
  return utf8(owned);
}

nb::object text_or_none(const std::string& bytes, bool is_path) {
  if (bytes.empty()) return nb::none();
  return is_path ? nb::object(path_text(bytes)) : nb::object(make_text(bytes));
}

nb::dict counts_of(const std::vector<CellStatus>& statuses) {
  std::size_t built = 0, failed = 0, skipped = 0, interrupted = 0, not_attempted = 0;
  for (CellStatus s : statuses) {
    switch (s) {
      case CellStatus::built: ++built; break;
      case CellStatus::failed: ++failed; break;
      case CellStatus::skipped: ++skipped; break;
      case CellStatus::interrupted:
      case CellStatus::building: ++interrupted; break;
      case CellStatus::not_attempted: ++not_attempted; break;
    }
  }
  nb::dict totals;
  totals["cells"] = statuses.size();
  totals["built"] = built;
  totals["failed"] = failed;
  totals["skipped"] = skipped;
  totals["interrupted"] = interrupted;
  totals["not_attempted"] = not_attempted;
  return totals;
}

// The name as the console shows it: as it is, unless it holds characters that would break the line.
nb::str shown_name(nb::handle name) {
  nb::str text = text_of(name);
  if (truth(text.attr("isprintable")())) return text;
  return repr_of(text);
}

}  // namespace

void describe_error(nb::handle error, CellResult& result) {
  result.error_type = type_text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))));
  result.error_message = message_text(error);
}

CellResult cell_result(const CellOutputs& outputs, nb::handle failure) {
  CellResult result;
  result.gds_kept = outputs.gds_kept();
  result.ports_kept = outputs.ports_kept();
  if (failure.is_valid()) {
    result.kind = CellResult::Kind::failed;
    describe_error(failure, result);
  } else {
    result.kind = CellResult::Kind::built;
  }
  return result;
}

BatchRun::BatchRun(RunSettings settings) : settings_(std::move(settings)), started_(std::chrono::steady_clock::now()) {
  nb::object datetime = nb::module_::import_("datetime").attr("datetime");
  started_text_ = datetime.attr("now")().attr("astimezone")().attr("isoformat")(nb::arg("timespec") = "seconds");
}

BatchRun::~BatchRun() = default;

void BatchRun::set_folders(std::string gds_dir, std::string log_dir) {
  gds_dir_ = std::move(gds_dir);
  log_dir_ = std::move(log_dir);
  limits_ = file_limits(log_dir_);
  const FileLimits gds = file_limits(gds_dir_);
  limits_.name_max = std::min(limits_.name_max, gds.name_max);
  limits_.path_max = std::min(limits_.path_max, gds.path_max);
}

void BatchRun::lock() { lock_ = std::make_unique<RunLock>(log_dir_); }

void BatchRun::add_selected(nb::handle name) {
  Record record;
  record.name = nb::borrow(name);
  records_.push_back(std::move(record));
}

void BatchRun::hold_interrupts() {
  if (!held_) held_ = std::make_unique<InterruptsHeld>();
}

std::string BatchRun::report_path() const { return paths::join(log_dir_, kReportName); }

std::size_t BatchRun::add_entry(CellEntry entry) {
  const std::size_t index = entries_.size();
  if (index >= records_.size()) records_.emplace_back();
  records_[index].name = entry.name;
  records_[index].entry = index;
  entries_.push_back(std::move(entry));
  return index;
}

bool BatchRun::prepare(std::size_t index) {
  Record& record = records_[index];
  const CellEntry& cell = entries_[index];
  if (cell.files.already_built(settings_.skip_existing)) {
    record.status = CellStatus::skipped;
    return false;
  }
  cell.files.make_folders();
  progress_->draw(index + 1, std::max(records_.size(), entries_.size()), cell.name);
  record.status = CellStatus::building;
  record.started = std::chrono::steady_clock::now();
  return true;
}

void BatchRun::take_result(std::size_t index, const CellResult& result, CellWork& work, const Services& host) {
  Record& record = records_[index];
  const CellEntry& cell = entries_[index];
  record.result = result;
  record.seconds = seconds_since(record.started);
  using Kind = CellResult::Kind;
  record.status = result.kind == Kind::built         ? CellStatus::built
                  : result.kind == Kind::interrupted ? CellStatus::interrupted
                                                     : CellStatus::failed;
  if (result.kind == Kind::no_outcome && record.result.error_message.empty()) {
    record.result.error_message = "the cell gave neither a component nor an error";
  }
  // An interrupted cell keeps its busy marker, as in a serial build that an interruption ends.
  if (result.kind != Kind::interrupted) work.finished(cell);
  progress_->clear();
  const CellLine line(cell.kind, cell.name);
  switch (result.kind) {
    case Kind::built: line.built(host, cell.files.gds); break;
    case Kind::interrupted:
      // No console line: the interruption's own line speaks for it. A worker interrupted on its own
      // (a signal sent to it alone, or sys.exit in a cell) ends the run as an interruption of this
      // process would, once the cells being built are done.
      if (!worker_interrupted_.is_valid()) worker_interrupted_ = cell.name;
      stopping_ = true;
      break;
    case Kind::escaped:
      // As in a serial run, the error ends the command once the cells being built are done.
      if (!escaped_) escaped_ = result;
      stopping_ = true;
      break;
    case Kind::no_outcome:
      line.failed(host);
      no_outcome_ = stopping_ = true;
      break;
    case Kind::failed:
      if (settings_.stop_on_error && !stop_error_.is_valid()) {
        // The cell that stops the run gets no console line: the stop ending speaks for it.
        stop_error_ = make_text(result.error_message);
        stopping_ = true;
      } else {
        line.failed(host);
      }
      break;
  }
}

void BatchRun::run_serially(CellWork& work, const Services& host) {
  while (!stopping_) {
    std::optional<CellEntry> next = work.next_entry();
    if (!next) break;
    const std::size_t index = add_entry(std::move(*next));
    if (!prepare(index)) continue;
    take_result(index, work.build(entries_[index]), work, host);
  }
}

void BatchRun::run_with_workers(CellWork& work, const Services& host) {
  // Every cell is placed before the first worker starts: a worker is a copy of this process as it
  // was when it was forked, and must find the cells it is handed.
  while (std::optional<CellEntry> next = work.next_entry()) add_entry(std::move(*next));
  // Two cells with the same files (a name given twice, "a" and "./a") are never built at once: one
  // waits until the other is done, so that they do not write each other's partial files.
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const CellEntry& e : entries_) keys.push_back(paths::normpath(e.files.log));
  std::unordered_set<std::string> in_flight;
  std::deque<std::size_t> held_back;
  std::size_t position = 0;
  const auto hand_out = [&](std::size_t index) -> bool {
    if (!prepare(index)) return false;
    in_flight.insert(keys[index]);
    return true;
  };
  WorkerCallbacks callbacks;
  callbacks.next = [&]() -> std::optional<std::size_t> {
    if (stopping_) return std::nullopt;
    for (auto it = held_back.begin(); it != held_back.end(); ++it) {
      if (in_flight.count(keys[*it]) != 0) continue;
      const std::size_t index = *it;
      held_back.erase(it);
      if (hand_out(index)) return index;
      return callbacks.next();
    }
    while (!stopping_ && position < entries_.size()) {
      const std::size_t index = position++;
      if (in_flight.count(keys[index]) != 0) {
        held_back.push_back(index);
      } else if (hand_out(index)) {
        return index;
      }
    }
    return std::nullopt;
  };
  callbacks.pending = [&] { return !stopping_ && (position < entries_.size() || !held_back.empty()); };
  callbacks.build = [&](std::size_t index) { return work.build(entries_[index]); };
  callbacks.done = [&](std::size_t index, const CellResult& result) {
    in_flight.erase(keys[index]);
    take_result(index, result, work, host);
  };
  callbacks.lost = [&](std::size_t index, const std::string& why, bool interrupted) {
    in_flight.erase(keys[index]);
    CellOutputs::remove_partials(entries_[index].files);
    work.lost(entries_[index], why, interrupted);
    CellResult result;
    result.kind = interrupted ? CellResult::Kind::interrupted : CellResult::Kind::failed;
    result.error_type = interrupted ? "KeyboardInterrupt" : "WorkerDied";
    result.error_message = why;
    take_result(index, result, work, host);
  };
  callbacks.interrupted = [&] { hold_interrupts(); };
  run_workers(settings_.jobs, kCellsPerWorker, callbacks);
}

int BatchRun::execute(CellWork& work, const Services& host) {
  executing_ = true;
  progress_.emplace();
  if (settings_.jobs > 1) {
    run_with_workers(work, host);
  } else {
    run_serially(work, host);
  }
  progress_->clear();
  if (worker_interrupted_.is_valid()) {
    raise_error(PyExc_KeyboardInterrupt,
                "the worker process building " + utf8(repr_of(worker_interrupted_)) + " was interrupted");
  }
  if (escaped_) {
    throw photonyx::RuntimeError("a worker process building cells failed outside a cell's guard: " +
                                 escaped_->error_type + ": " + escaped_->error_message);
  }
  work.ending();

  std::size_t failed = 0;
  for (const Record& r : records_) failed += r.status == CellStatus::failed ? 1 : 0;
  const char* outcome = "completed";
  int status = 0;
  if (stop_error_.is_valid()) {
    outcome = "stopped";
    status = 1;
  } else if (no_outcome_) {
    outcome = "no_outcome";
    status = 2;
  } else if (settings_.fail_on_error && failed > 0) {
    status = 1;
  }
  if (locked()) write_report(outcome, status, nb::none());
  finished_ = true;
  if (!records_.empty()) print_summary();
  if (stop_error_.is_valid()) print_stop_ending(stop_error_);
  return status;
}

void BatchRun::end_abnormally(const std::exception_ptr& error) noexcept {
  if (finished_) return;
  finished_ = true;
  try {
    // The error is looked at, never moved: the command raises it again once this is done.
    nb::object value;
    bool interrupted = false;
    try {
      std::rethrow_exception(error);
    } catch (nb::python_error& e) {
      value = nb::borrow(e.value());
      interrupted = !e.matches(PyExc_Exception);
    } catch (...) {
      value = nb::borrow(to_python_error(std::current_exception()).value());
    }
    if (interrupted) hold_interrupts();
    if (progress_) progress_->clear();
    std::vector<nb::object> building;  // the cells the interruption or the error caught
    for (Record& r : records_) {
      if (r.status == CellStatus::interrupted) building.push_back(r.name);  // a worker's, stopped
      if (r.status != CellStatus::building) continue;
      building.push_back(r.name);
      r.seconds = seconds_since(r.started);
      r.status = interrupted ? CellStatus::interrupted : CellStatus::failed;
      describe_error(value, r.result);
    }
    if (!locked()) return;
    nb::dict failure;
    CellResult described;
    describe_error(value, described);
    failure["type"] = make_text(described.error_type);
    failure["message"] = make_text(described.error_message);
    write_report(interrupted ? "interrupted" : "error", interrupted ? 130 : 1, failure);
    if (!interrupted) return;

    std::size_t built = 0;
    for (const Record& r : records_) built += r.status == CellStatus::built ? 1 : 0;
    nb::list names;
    for (const nb::object& name : building) names.append(repr_of(text_of(name)));
    nb::str line = make_text("Interrupted");
    if (!building.empty()) {
      line = concat_text({line, make_text(" while building "), nb::str(", ").attr("join")(names)});
    }
    line = concat_text({line,
                        make_text(": " + std::to_string(built) + " of " + std::to_string(records_.size()) +
                                  " cells built; build report: "),
                        path_text(report_path()), make_text("\n")});
    write_text(standard_error(), line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error that ends the command matters more
  }
}

nb::object BatchRun::report(const char* outcome, int exit_status, nb::handle error) const {
  // Cells in natural order of their names, whatever order they were built in.
  std::vector<std::string> keys;
  keys.reserve(records_.size());
  for (const Record& r : records_) keys.push_back(utf8(text_of(r.name)));
  const std::vector<std::size_t> order = photonyx::batch::natural_sort(keys);

  nb::list cells;
  std::vector<CellStatus> statuses;
  statuses.reserve(records_.size());
  for (std::size_t i : order) {
    const Record& r = records_[i];
    statuses.push_back(r.status);
    const CellFiles* files = r.entry ? &entries_[*r.entry].files : nullptr;
    nb::dict cell;
    cell["name"] = text_of(r.name);
    cell["status"] = status_name(r.status);
    std::string gds, ports, log;
    if (files != nullptr) {
      switch (r.status) {
        case CellStatus::built:
        case CellStatus::failed:
        case CellStatus::interrupted:
        case CellStatus::building:
          if (r.result.gds_kept) gds = files->gds;
          if (r.result.ports_kept) ports = files->ports;
          log = files->log;
          break;
        case CellStatus::skipped:
          gds = files->gds;
          if (exists_quietly(files->ports)) ports = files->ports;
          if (exists_quietly(files->log)) log = files->log;
          break;
        case CellStatus::not_attempted: break;
      }
    }
    cell["gds"] = text_or_none(gds, true);
    cell["ports"] = text_or_none(ports, true);
    cell["log"] = text_or_none(log, true);
    cell["seconds"] = r.seconds >= 0 ? nb::object(nb::float_(r.seconds)) : nb::none();
    if (r.result.error_type.empty() && r.result.error_message.empty()) {
      cell["error"] = nb::none();
    } else {
      nb::dict e;
      e["type"] = text_or_none(r.result.error_type, false);
      e["message"] = make_text(r.result.error_message);
      cell["error"] = e;
    }
    cells.append(cell);
  }

  nb::dict report;
  report["command"] = make_text(settings_.command);
  report["arguments"] = settings_.arguments;
  report["gds_dir"] = path_text(gds_dir_);
  report["log_dir"] = path_text(log_dir_);
  report["started"] = started_text_;
  report["duration_seconds"] = nb::float_(seconds_since(started_));
  report["outcome"] = outcome;
  report["exit_status"] = exit_status;
  report["error"] = nb::borrow(error);
  report["totals"] = counts_of(statuses);
  report["cells"] = cells;
  return report;
}

void BatchRun::write_report(const char* outcome, int exit_status, nb::handle error) const {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object text = nb::module_::import_("json").attr("dumps")(
      report(outcome, exit_status, error), nb::arg("indent") = 2, nb::arg("default") = builtins.attr("str"));
  // The run's own file, written with Python's open rather than the host's guard: after an error or
  // an interruption the host's services may be what failed.
  const std::string path = report_path();
  const std::string partial = paths::partial_path(path);
  try {
    with_context(builtins.attr("open")(path_text(partial), "w", nb::arg("encoding") = "utf-8"), [&](nb::handle stream) {
      write_text(stream, concat_text({text, make_text("\n")}));
    });
    replace_file(partial, path);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
}

void BatchRun::print_summary() const {
  std::vector<CellStatus> statuses;
  std::vector<std::string> failed_keys;
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    statuses.push_back(records_[i].status);
    if (records_[i].status == CellStatus::failed) {
      failed.push_back(i);
      failed_keys.push_back(utf8(text_of(records_[i].name)));
    }
  }
  nb::dict totals = counts_of(statuses);
  const auto count = [&](const char* key) { return std::to_string(nb::cast<std::size_t>(totals[key])); };
  std::string head = count("cells") + " cells: " + count("built") + " built, " + count("failed") + " failed, " +
                     count("skipped") + " skipped";
  if (nb::cast<std::size_t>(totals["not_attempted"]) > 0) head += ", " + count("not_attempted") + " not attempted";
  head += ".\n";

  nb::list lines;
  lines.append(make_text(head));
  if (!failed.empty()) {
    lines.append(make_text("Failed cells, with their logs:\n"));
    const std::vector<std::size_t> order = photonyx::batch::natural_sort(failed_keys);
    for (std::size_t k = 0; k < order.size() && k < kListedFailures; ++k) {
      const Record& r = records_[failed[order[k]]];
      const nb::str log = r.entry ? path_text(entries_[*r.entry].files.log) : make_text("(no log)");
      lines.append(concat_text({make_text("  "), shown_name(r.name), make_text(": "), log, make_text("\n")}));
    }
    if (failed.size() > kListedFailures) {
      lines.append(make_text("  ... and " + std::to_string(failed.size() - kListedFailures) +
                             " more: the build report lists them all\n"));
    }
  }
  if (locked()) lines.append(concat_text({make_text("Build report: "), path_text(report_path()), make_text("\n")}));
  write_text(standard_error(), nb::str("").attr("join")(lines));
}

}  // namespace photonyx::host::batch
