#include "host/batch/run.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/batch/paths.hpp"
#include "core/batch/run_loop.hpp"
#include "core/common/errors.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace core = photonyx::batch;
namespace paths = photonyx::batch::paths;

constexpr const char* kReportName = "build_report.json";
constexpr const char* kReportStem = "build_report";
constexpr const char* kStateName = ".build_state.json";
// The summary lists this many failed cells by name; the report has them all.
constexpr std::size_t kListedFailures = 20;
// A failed cell's reason in the summary is cut to this many characters; its log has it whole.
constexpr std::size_t kReasonCharacters = 200;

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

nb::object path_or_none(const std::optional<std::string>& bytes) {
  return bytes ? nb::object(path_text(*bytes)) : nb::none();
}

nb::dict totals_dict(const core::Totals& totals) {
  nb::dict out;
  out["cells"] = totals.cells;
  out["built"] = totals.built;
  out["failed"] = totals.failed;
  out["skipped"] = totals.skipped;
  out["unchanged"] = totals.unchanged;
  out["interrupted"] = totals.interrupted;
  out["not_attempted"] = totals.not_attempted;
  return out;
}

// The name as the console shows it: as it is, unless it holds characters that would break the line.
nb::str shown_name(nb::handle name) {
  nb::str text = text_of(name);
  if (truth(text.attr("isprintable")())) return text;
  return repr_of(text);
}

// The status a run ends with when a cell asked to exit with `code_text`, str() of the request's code
// ("3", "" for none, "oops"): the code when it is a status from 1 to 255, else 1. A code the shell
// would see as 0 (0, 256) must not make the run look successful.
int exit_request_status(const std::string& code_text) {
  if (code_text.empty() || code_text.size() > 3) return 1;
  int status = 0;
  for (const char c : code_text) {
    if (c < '0' || c > '9') return 1;
    status = status * 10 + (c - '0');
  }
  return status >= 1 && status <= 255 ? status : 1;
}

}  // namespace

void describe_error(nb::handle error, CellResult& result) {
  result.error_type = type_text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))));
  // A KeyError's str() is the repr of its key: a message given as its one text reads as written.
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) {
    nb::object args = nb::getattr(error, "args", nb::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
        is_text(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)))) {
      result.error_message = utf8(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)));
      return;
    }
  }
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

CellResult WorkBuilder::build(std::size_t index) {
  const CellEntry& cell = run_.entry(index);
  InputDiscovery* discovery = run_.discovery();
  if (discovery == nullptr || cell.files.refused()) return work_.build(cell);
  discovery->before();
  CellResult result = work_.build(cell);
  if (result.kind == CellResult::Kind::built) result.payload = discovery->after(cell.source);
  return result;
}

CellResult WorkBuilder::escaped(const std::exception_ptr& error) {
  CellResult result;
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    result.kind = is_general_error(e) ? CellResult::Kind::escaped : CellResult::Kind::interrupted;
    describe_error(e.value(), result);
  } catch (...) {
    result.kind = CellResult::Kind::escaped;
    describe_error(to_python_error(std::current_exception()).value(), result);
  }
  return result;
}

BatchRun::BatchRun(RunSettings settings)
    : settings_(std::move(settings)),
      // Two cells with the same files (a name given twice, "a" and "./a") share their log's key.
      queue_([this](std::size_t i) { return paths::normpath(entries_[i].files.log); }),
      started_(std::chrono::steady_clock::now()) {
  nb::object datetime = nb::module_::import_("datetime").attr("datetime");
  started_text_ = datetime.attr("now")().attr("astimezone")().attr("isoformat")(nb::arg("timespec") = "seconds");
}

BatchRun::~BatchRun() = default;

void BatchRun::set_folders(std::string gds_dir, std::string log_dir) {
  gds_dir_ = std::move(gds_dir);
  log_dir_ = std::move(log_dir);
  // The deepest folder holding both: <project>/build, or the library's <build>.
  root_ = paths::dirname(paths::normpath(log_dir_));
  while (!paths::is_within(paths::normpath(gds_dir_), root_) && paths::dirname(root_) != root_) {
    root_ = paths::dirname(root_);
  }
  limits_ = core::file_limits(log_dir_);
  const FileLimits gds = core::file_limits(gds_dir_);
  limits_.name_max = std::min(limits_.name_max, gds.name_max);
  limits_.path_max = std::min(limits_.path_max, gds.path_max);
}

void BatchRun::use_state(RunFacts facts, std::vector<std::string> roots, nb::object cells, std::string shown_base) {
  if (!settings_.skip_unchanged) return;
  state_ = std::make_unique<BuildState>(paths::join(log_dir_, kStateName), std::move(facts));
  discovery_ = std::make_unique<InputDiscovery>(std::move(roots), std::move(cells));
  shown_base_ = std::move(shown_base);
  record_.count_unchanged();
  if (state_->problem()) {
    write_text(standard_error(), concat_text({make_text("warning: the build state "), path_text(state_->path()),
                                              make_text(" " + *state_->problem() + ": every cell is built\n")}));
  }
}

std::string BatchRun::shown(const std::string& path) const {
  if (shown_base_.empty() || !paths::is_within(path, shown_base_)) return path;
  return paths::relpath(path, shown_base_, shown_base_);
}

void BatchRun::decide(std::size_t index) {
  if (decisions_.size() <= index) decisions_.resize(index + 1);
  Decision& decision = decisions_[index];
  if (decision.decided) return;
  decision.decided = true;
  const CellEntry& cell = entries_[index];
  const std::string name = utf8(text_of(cell.name));
  decision.last_seconds = state_->last_seconds(name);
  if (cell.files.refused()) {
    decision.why = "no earlier build";
    return;
  }
  std::string kind = cell.kind;
  kind.erase(std::remove(kind.begin(), kind.end(), ' '), kind.end());
  const photonyx::batch::CellFacts facts =
      state_->cell_facts(name, kind, cell.source, cell.files.gds, cell.files.ports);
  decision.why = state_->why_build(facts, [this](const std::string& p) { return shown(p); });
  // Built again from here on: until its build succeeds, the cell has no key (a failure or an
  // interruption leaves none).
  if (decision.why) state_->forget(name);
}

bool BatchRun::unchanged(std::size_t index) {
  const bool early = index < decisions_.size() && decisions_[index].decided;
  decide(index);
  const Decision& decision = decisions_[index];
  if (!decision.why) {
    if (early) --pending_unchanged_;
    return true;
  }
  if (early && decision.last_seconds) {
    durations_.waiting_known_sum -= *decision.last_seconds;
    --durations_.waiting_known;
  }
  if (settings_.explain && !entries_[index].files.refused()) {
    progress_->clear();
    write_text(standard_error(), concat_text({make_text("explain: "), shown_name(entries_[index].name), make_text(": "),
                                              path_text(*decision.why), make_text("\n")}));
  }
  return false;
}

void BatchRun::draw_status() {
  if (!progress_ || !progress_->shown()) return;
  core::StatusFacts facts;
  facts.done = done_;
  facts.total = record_.size();
  facts.failed = failed_;
  std::vector<std::pair<std::optional<double>, double>> running;
  const auto now = std::chrono::steady_clock::now();
  for (const std::size_t i : building_) {
    const double elapsed = std::chrono::duration<double>(now - record_[i].started).count();
    facts.building.emplace_back(utf8(shown_name(names_[i])), elapsed);
    const bool known = i < decisions_.size() && decisions_[i].decided;
    running.emplace_back(known ? decisions_[i].last_seconds : std::nullopt, elapsed);
  }
  core::Durations durations = durations_;
  const std::size_t accounted = done_ + building_.size() + durations.waiting_known + pending_unchanged_;
  durations.waiting_unknown = facts.total > accounted ? facts.total - accounted : 0;
  facts.eta_seconds = core::eta_seconds(durations, running, at_once_);
  progress_->show(make_text(core::status_text(facts)));
}

void BatchRun::save_state() const {
  if (state_ && locked()) state_->save();
}

void BatchRun::check_links() const {
  for (const std::string* folder : {&gds_dir_, &log_dir_}) {
    const std::string link = core::link_on_the_way(root_, paths::join(*folder, "x"));
    if (!link.empty()) {
      throw photonyx::RuntimeError("the build tree's folder " + link + " is a symbolic link (to " +
                                   core::link_target(link) +
                                   "), which a build never writes through: remove it, or build elsewhere");
    }
  }
}

void BatchRun::lock() {
  check_links();
  lock_ = std::make_unique<core::RunLock>(root_);
}

bool BatchRun::lock_for_report() noexcept {
  if (locked()) return true;
  if (log_dir_.empty() || !core::exists_quietly(log_dir_)) return false;
  if (!core::link_on_the_way(root_, report_path()).empty()) return false;
  try {
    lock();
  } catch (...) {  // NOLINT(bugprone-empty-catch): another run holds the tree; its report is its own
    return false;
  }
  return true;
}

void BatchRun::add_selected(nb::handle name) {
  record_.select();
  names_.push_back(nb::borrow(name));
}

void BatchRun::hold_interrupts() {
  if (!held_) held_ = std::make_unique<InterruptsHeld>();
}

std::string BatchRun::report_path() const {
  if (settings_.shard) return paths::join(log_dir_, core::shard_report_name(kReportStem, *settings_.shard));
  return paths::join(log_dir_, kReportName);
}

std::vector<bool> BatchRun::shard_members(const std::vector<nb::object>& names) const {
  if (!settings_.shard) return std::vector<bool>(names.size(), true);
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (const nb::object& name : names) texts.push_back(utf8(text_of(name)));
  return core::shard_members(texts, *settings_.shard);
}

std::size_t BatchRun::add_entry(CellEntry entry) {
  const std::size_t index = record_.place();
  if (index < names_.size()) {
    names_[index] = entry.name;
  } else {
    names_.push_back(entry.name);
  }
  queue_.add();
  entries_.push_back(std::move(entry));
  return index;
}

void BatchRun::sync_folders() noexcept {
  for (const std::string& folder : renamed_into_) {
    try {
      core::sync_path(folder);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the files are in place and whole; only a crash could lose a rename
    }
  }
  renamed_into_.clear();
}

void BatchRun::place_rest(CellWork& work) noexcept {
  // The cells a run ended before placing get their files all the same, so that the report can say
  // what an earlier build left for them. A failure to place one (the error that ended the run, say)
  // leaves the rest as they are.
  try {
    while (record_.placed() < record_.size() && place_next(work)) {
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the report then names fewer files
  }
}

bool BatchRun::place_next(CellWork& work) {
  if (placed_all_) return false;
  std::optional<CellEntry> next = work.next_entry();
  if (!next) {
    placed_all_ = true;
    return false;
  }
  add_entry(std::move(*next));
  return true;
}

std::optional<std::size_t> BatchRun::next_cell(CellWork& work) {
  while (!stopping_) {
    const std::optional<std::size_t> index = queue_.next();
    if (!index) {
      if (!place_next(work)) return std::nullopt;
      continue;
    }
    if (!prepare(*index)) continue;
    queue_.building(*index);
    return index;
  }
  return std::nullopt;
}

bool BatchRun::prepare(std::size_t index) {
  const CellEntry& cell = entries_[index];
  if (state_) {
    if (unchanged(index)) {
      record_.keep_unchanged(index);
      ++done_;
      return false;
    }
  } else if (already_built(cell.files, settings_.skip_existing)) {
    record_.skip(index);
    ++done_;
    return false;
  }
  make_folders(cell.files);
  record_.begin(index);
  building_.push_back(index);
  at_once_ = std::max(at_once_, building_.size());
  draw_status();
  return true;
}

void BatchRun::take_done(core::CellDone& done, CellWork& work, const Services& host) {
  if (done.index >= entries_.size() || record_[done.index].status != core::CellStatus::building) {
    throw photonyx::RuntimeError("an executor gave the end of cell " + std::to_string(done.index) +
                                 ", which is not being built");
  }
  queue_.done(done.index);
  if (done.lost) {
    const CellEntry& cell = entries_[done.index];
    CellOutputs::remove_partials(cell.files);
    const bool interrupted = done.result.kind == CellResult::Kind::interrupted;
    // A worker that died failed its cell, and a failed cell is not built: whatever stands at the
    // final paths (an earlier build's files, or this build's if it died after putting them in
    // place) cannot be told apart, so it goes. An interrupted cell keeps an earlier build's files,
    // as in a serial build.
    const std::string removed =
        interrupted ? std::string()
                    : photonyx::batch::removed_outputs_record(photonyx::batch::remove_outputs(cell.files));
    work.lost(cell, done.result.error_message, interrupted, removed);
  }
  take_result(done.index, done.result, work, host);
}

void BatchRun::take_result(std::size_t index, const CellResult& result, CellWork& work, const Services& host) {
  record_.finish(index, result);
  building_.erase(std::remove(building_.begin(), building_.end(), index), building_.end());
  if (result.kind != CellResult::Kind::interrupted) ++done_;
  if (result.kind == CellResult::Kind::failed || result.kind == CellResult::Kind::no_outcome) ++failed_;
  if (record_[index].seconds >= 0) {
    durations_.finished_sum += record_[index].seconds;
    ++durations_.finished;
  }
  const CellEntry& cell = entries_[index];
  if (result.gds_kept) renamed_into_.insert(paths::dirname(cell.files.gds));
  if (result.ports_kept) renamed_into_.insert(paths::dirname(cell.files.ports));
  if (state_ && result.kind == CellResult::Kind::built && !cell.files.refused()) {
    std::string kind = cell.kind;
    kind.erase(std::remove(kind.begin(), kind.end(), ' '), kind.end());
    state_->built(state_->cell_facts(utf8(text_of(cell.name)), kind, cell.source, cell.files.gds, cell.files.ports),
                  InputDiscovery::read(result.payload), record_[index].seconds);
  }
  using Kind = CellResult::Kind;
  // An interrupted cell keeps its busy marker, as in a serial build that an interruption ends.
  if (result.kind != Kind::interrupted) work.finished(cell, result);
  progress_->clear();
  const CellLine line(cell.kind, cell.name);
  switch (result.kind) {
    case Kind::built: line.built(host, cell.files.gds); break;
    case Kind::interrupted:
      if (result.error_type == "SystemExit") {
        exit_requested(index, result.error_message);
        break;
      }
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
      line.failed(host);
      if (settings_.stop_on_error && !stop_error_) {
        // The run ends with this error's line, after the summary.
        stop_error_ = result;
        stopping_ = true;
      }
      break;
  }
  // The cells still being built elsewhere stay in view.
  if (!building_.empty()) draw_status();
}

int BatchRun::execute(CellWork& work, core::Executor& executor, const Services& host) {
  progress_.emplace();
  // On a terminal with a build state, every cell is decided first: the ETA then knows which cells
  // will be built and how long each took last time.
  const bool decide_first = state_ && progress_->shown();
  if (executor.wants_every_cell_first() || decide_first) {
    while (place_next(work)) {
    }
  }
  if (decide_first) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      decide(i);
      const Decision& decision = decisions_[i];
      if (!decision.why) {
        ++pending_unchanged_;
      } else if (decision.last_seconds) {
        durations_.waiting_known_sum += *decision.last_seconds;
        ++durations_.waiting_known;
      }
    }
  }
  const std::function<std::optional<std::size_t>()> next = [&] { return next_cell(work); };
  const std::function<void(core::CellDone&)> take = [&](core::CellDone& done) { take_done(done, work, host); };
  try {
    core::run_cells(executor, next, take);
  } catch (nb::python_error& e) {
    // From the first interruption on, the run only cleans up; the cells being built say how they
    // ended before the interruption passes on.
    if (!is_general_error(e)) hold_interrupts();
    if (e.matches(PyExc_SystemExit) && record_.building_count() > 0) {
      // A cell built in this process asked to exit: the run ends here, as it does when a worker's
      // cell asks, and says so itself. (A request from outside any cell passes on as it came.)
      const std::string message = message_text(e.value());
      stopping_ = true;
      for (const std::size_t i : record_.end_building(true, "SystemExit", message)) exit_requested(i, message);
      core::drain(executor, take);
      place_rest(work);
      return end_on_exit_request(work);
    }
    core::drain(executor, take);
    place_rest(work);
    throw;
  } catch (...) {
    core::drain(executor, take);
    place_rest(work);
    throw;
  }
  progress_->clear();
  place_rest(work);
  if (exit_cell_.is_valid() && !worker_interrupted_.is_valid() && !escaped_) return end_on_exit_request(work);
  if (worker_interrupted_.is_valid()) {
    raise_error(PyExc_KeyboardInterrupt,
                "the worker process building " + utf8(repr_of(worker_interrupted_)) + " was interrupted");
  }
  if (escaped_) {
    throw photonyx::RuntimeError("a worker process building cells failed outside a cell's guard: " +
                                 escaped_->error_type + ": " + escaped_->error_message);
  }
  work.ending();
  sync_folders();

  const core::Ending ending =
      core::completed_ending(stop_error_.has_value(), no_outcome_, settings_.fail_on_error, record_.totals());
  const std::vector<std::string> names = name_texts();
  if (lock_for_report()) {
    save_state();
    write_report(ending.outcome, ending.exit_status, nb::none(), names);
  }
  finished_ = true;
  if (record_.size() > 0) print_summary(names);
  if (stop_error_) write_text(standard_error(), core::stop_line(*stop_error_));
  return ending.exit_status;
}

void BatchRun::exit_requested(std::size_t index, const std::string& message) {
  stopping_ = true;
  if (exit_cell_.is_valid()) return;
  exit_cell_ = names_[index];
  exit_text_ = message.empty() ? std::string("SystemExit") : "SystemExit: " + message;
  exit_status_ = exit_request_status(message);
}

int BatchRun::end_on_exit_request(CellWork& work) {
  progress_->clear();
  sync_folders();
  work.ending();
  const std::vector<std::string> names = name_texts();
  if (lock_for_report()) {
    nb::dict failure;
    failure["type"] = "SystemExit";
    failure["message"] = make_text(exit_text_.size() > 12 ? exit_text_.substr(12) : std::string());
    failure["cell"] = text_of(exit_cell_);
    write_report("exit_requested", exit_status_, failure, names);
  }
  finished_ = true;
  if (record_.size() > 0) print_summary(names);
  write_text(standard_error(),
             concat_text({make_text("Exit requested by cell "), repr_of(text_of(exit_cell_)),
                          make_text(" (" + exit_text_ + "): " + std::to_string(record_.totals().built) + " of " +
                                    std::to_string(record_.size()) +
                                    " cells built; no cell was started after it; exit "
                                    "status " +
                                    std::to_string(exit_status_) + "\n")}));
  return exit_status_;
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
    sync_folders();
    CellResult described;
    describe_error(value, described);
    // The cells the interruption or the error caught.
    const std::vector<std::size_t> caught =
        record_.end_building(interrupted, described.error_type, described.error_message);
    if (!lock_for_report()) return;
    // The cells built before the ending keep their keys; the state goes first, as the outputs it
    // describes are in place already.
    try {
      save_state();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the report still says how the run ended
    }
    nb::dict failure;
    failure["type"] = make_text(described.error_type);
    failure["message"] = make_text(described.error_message);
    const std::vector<std::string> names = name_texts();
    write_report(interrupted ? "interrupted" : "error", interrupted ? 130 : 1, failure, names);
    if (!interrupted) return;

    nb::list shown;
    for (const std::size_t i : caught) shown.append(repr_of(text_of(names_[i])));
    nb::str line = make_text("Interrupted");
    if (!caught.empty()) {
      line = concat_text({line, make_text(" while building "), nb::str(", ").attr("join")(shown)});
    }
    line = concat_text({line,
                        make_text(": " + std::to_string(record_.totals().built) + " of " +
                                  std::to_string(record_.size()) + " cells built; build report: "),
                        path_text(report_path()), make_text("\n")});
    write_text(standard_error(), line);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error that ends the command matters more
  }
}

std::vector<std::string> BatchRun::name_texts() const {
  std::vector<std::string> texts;
  texts.reserve(names_.size());
  for (const nb::object& name : names_) texts.push_back(utf8(text_of(name)));
  return texts;
}

nb::object BatchRun::report(const char* outcome, int exit_status, nb::handle error,
                            const std::vector<std::string>& names) const {
  nb::list cells;
  for (const std::size_t i : record_.report_order(names)) {
    const core::ReportCell c = record_.report_cell(i, record_.is_placed(i) ? &entries_[i].files : nullptr);
    nb::dict cell;
    cell["name"] = text_of(names_[c.index]);
    cell["status"] = c.status;
    cell["gds"] = path_or_none(c.gds);
    cell["ports"] = path_or_none(c.ports);
    cell["log"] = path_or_none(c.log);
    cell["seconds"] = c.seconds ? nb::object(nb::float_(*c.seconds)) : nb::none();
    if (c.error) {
      nb::dict e;
      e["type"] = c.error->type ? nb::object(make_text(*c.error->type)) : nb::none();
      e["message"] = make_text(c.error->message);
      cell["error"] = e;
    } else {
      cell["error"] = nb::none();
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
  report["totals"] = totals_dict(record_.totals());
  if (settings_.shard) {
    nb::dict shard;
    shard["index"] = settings_.shard->index;
    shard["count"] = settings_.shard->count;
    report["shard"] = shard;
  }
  report["cells"] = cells;
  return report;
}

void BatchRun::write_report(const char* outcome, int exit_status, nb::handle error,
                            const std::vector<std::string>& names) const {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object text = nb::module_::import_("json").attr("dumps")(
      report(outcome, exit_status, error, names), nb::arg("indent") = 2, nb::arg("default") = builtins.attr("str"));
  // The run's own file, written by the core rather than through the host's guard: after an error
  // or an interruption the host's services may be what failed. json.dumps gives ASCII, whose bytes
  // are the text's own; they are copied once, with the final line break.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size) + 1);
  bytes.append(data, static_cast<std::size_t>(size)).push_back('\n');
  core::write_whole_file(report_path(), bytes);
}

void BatchRun::print_summary(const std::vector<std::string>& names) const {
  const core::Summary summary = record_.summary(names, kListedFailures);
  nb::list lines;
  lines.append(make_text(summary.head));
  if (!summary.listed.empty()) {
    lines.append(make_text("Failed cells, why, and their logs:\n"));
    for (const std::size_t i : summary.listed) {
      const nb::str log = record_.is_placed(i) ? path_text(entries_[i].files.log) : make_text("(no log)");
      const std::string why = core::failure_reason(record_[i].result, kReasonCharacters);
      lines.append(concat_text(
          {make_text("  "), shown_name(names_[i]), make_text(": " + why + " \u2014 "), log, make_text("\n")}));
    }
    if (summary.more > 0) lines.append(make_text(core::more_failures_line(summary.more)));
  }
  if (locked()) lines.append(concat_text({make_text("Build report: "), path_text(report_path()), make_text("\n")}));
  write_text(standard_error(), nb::str("").attr("join")(lines));
}

}  // namespace photonyx::host::batch
