// One cell checked, as `photonyx lvs CELL REFERENCE` checks it: built by name from the active PDK,
// checked by full_optical_lvs with the run's options, its layout and report database written side
// by side (whole files: renamed into place once both are complete), and what it found handed back
// as the result's payload. Everything the cell prints goes to its log.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/run.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

namespace batch = photonyx::batch;
namespace paths = photonyx::batch::paths;
using batch::CellResult;

// A failing cell's pictures for the HTML page: the whole cell, and one zoomed picture for each of
// its first items (drawing takes about 20 ms a picture; the whole-cell picture shows every marker).
constexpr std::size_t kItemPictures = 200;

// The layout and the report of one check, each written to its partial sibling and renamed into
// place once both are complete.
class CheckFiles {
 public:
  explicit CheckFiles(const CellPlan& cell)
      : cell_(cell),
        layout_partial_(paths::partial_path(cell.layout)),
        report_partial_(paths::partial_path(cell.report)) {}

  const std::string& layout_partial() const { return layout_partial_; }
  const std::string& report_partial() const { return report_partial_; }

  void put_in_place() {
    batch::replace_file(layout_partial_, cell_.layout);
    layout_kept_ = true;
    batch::replace_file(report_partial_, cell_.report);
    report_kept_ = true;
  }
  // After a failure: the partial files go; what is in place stays as the last check left it.
  void drop_partials() noexcept { remove_partials(cell_); }
  // After an interruption: nothing of this check stays in place either.
  void discard() noexcept {
    drop_partials();
    if (layout_kept_) batch::remove_quietly(cell_.layout);
    if (report_kept_) batch::remove_quietly(cell_.report);
    layout_kept_ = report_kept_ = false;
  }

  static void remove_partials(const CellPlan& cell) noexcept {
    if (!cell.refusal.empty()) return;
    try {
      batch::remove_quietly(paths::partial_path(cell.layout));
      batch::remove_quietly(paths::partial_path(cell.report));
    } catch (...) {  // NOLINT(bugprone-empty-catch): only an allocation can fail here, and this is clean-up
    }
  }

 private:
  const CellPlan& cell_;
  std::string layout_partial_;
  std::string report_partial_;
  bool layout_kept_ = false;
  bool report_kept_ = false;
};

// The pictures an earlier check drew: NAME.png and the PNG files in NAME.items/, which the run's
// own, and nothing else there.
void remove_pictures(const CellPlan& cell) noexcept {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::remove(fs::path(cell.picture), error);
  const fs::path folder(cell.pictures);
  if (!fs::is_directory(folder, error)) return;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".png") fs::remove(it->path(), error);
  }
  fs::remove(folder, error);  // only when empty
}

// A reference that is there but is no regular file (a FIFO, a device) would keep the check
// waiting for bytes that may never come: it is refused before anything is read.
void require_regular_reference(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(path), error);
  if (!fs::exists(status) || fs::is_regular_file(status)) return;  // missing: the check says so
  throw photonyx::ValueError("the reference " + path + " is not a regular file, so it is not read");
}

std::string log_bytes(nb::handle buffer) { return host::utf8(host::text_buffer_value(buffer)); }

// list(iterable): KLayout's iterators fail when asked for more after their end, which a C++ walk
// over a Python iterator does; Python's list() asks once.
nb::list listed(nb::handle iterable) {
  return nb::borrow<nb::list>(nb::module_::import_("builtins").attr("list")(iterable));
}

// What the check found: every category's count (the table's categories first, in its order),
// the items with their texts, the first item that counts, and whether any does. An item counts
// unless its category's level is another than "error": its default, or what `severity` (category
// key -> level, or None) sets.
nb::dict findings(const host::Services& host, nb::handle db, nb::handle severity) {
  nb::dict counts;
  std::set<std::string> informational;
  for (nb::handle category : host.lookup("CATEGORIES")) {
    counts[category.attr("name")] = 0;
    nb::object level = category.attr("severity");
    if (!severity.is_none() && nb::cast<bool>(severity.attr("__contains__")(category.attr("key")))) {
      level = severity[category.attr("key")];
    }
    if (!nb::str("error").equal(level)) informational.insert(host::utf8(category.attr("name")));
  }
  std::map<long long, nb::object> names;  // the report's category ids
  for (nb::handle category : listed(db.attr("each_category")())) {
    nb::object name = category.attr("name")();
    names[nb::cast<long long>(category.attr("rdb_id")())] = name;
    if (!counts.contains(name)) counts[name] = 0;
  }
  nb::list items;
  nb::object first = nb::none();
  long long mismatches = 0;
  long long total = 0;
  for (nb::handle item : listed(db.attr("each_item")())) {
    const long long id = nb::cast<long long>(item.attr("category_id")());
    auto found = names.find(id);
    nb::object name = found != names.end() ? found->second : db.attr("category_by_id")(id).attr("name")();
    counts[name] = nb::cast<long long>(counts[name]) + 1;
    nb::list texts;
    for (nb::handle value : listed(item.attr("each_value")())) {
      if (host::truth(value.attr("is_string")())) texts.append(value.attr("string")());
    }
    ++total;
    if (!informational.count(host::utf8(name))) {
      ++mismatches;
      if (first.is_none() && nb::len(texts) > 0) first = texts[0];
    }
    nb::dict entry;
    entry["category"] = name;
    entry["texts"] = texts;
    items.append(entry);
  }
  nb::dict out;
  out["status"] = mismatches > 0 ? "mismatch" : "clean";
  out["counts"] = counts;
  out["total"] = total;
  out["mismatches"] = mismatches;
  out["first_item"] = first;
  out["items"] = items;
  return out;
}

// The whole cell with every marker, and the first items zoomed, as `photonyx lvs --png` and
// `--png-items` draw them. A picture that cannot be drawn leaves the check's result as it is.
void draw_pictures(const host::Services& host, const CellPlan& cell, nb::handle db, nb::handle component,
                   nb::dict& found) {
  nb::object failure = host::guarded_step([&] {
    nb::object drawn = host.lookup("draw_pictures")(host::path_text(cell.layout), db, host::path_text(cell.picture),
                                                    host::path_text(cell.pictures), component.attr("name"),
                                                    nb::arg("items_at_most") = kItemPictures);
    found["picture"] = drawn[0];
    found["item_pictures"] = drawn[1];
    found["item_pictures_at_most"] = kItemPictures;
  });
  if (failure.is_valid()) {
    found["picture_error"] =
        host::concat_text({host::make_text(host::type_name_of(failure) + ": "), host::text_of(failure)});
  }
}

}  // namespace

CellResult CellChecks::build(std::size_t index) {
  const CellPlan& cell = plan_.cells[index];
  if (!cell.refusal.empty()) {
    CellResult refused;
    refused.kind = CellResult::Kind::failed;
    refused.error_type = "ValueError";
    refused.error_message = cell.refusal;
    return refused;
  }
  const std::string name = host::utf8(cell.name);
  CheckFiles files(cell);
  nb::object buffer = host::new_text_buffer();
  nb::dict found;
  nb::object failure;
  std::optional<nb::python_error> interruption;
  try {
    {
      const host::RedirectedStreams redirect(buffer);
      try {
        failure = host::guarded_step([&] {
          // The pictures an earlier run drew describe that check; this one draws its own.
          if (plan_.pictures) remove_pictures(cell);
          host::make_directories(paths::dirname(cell.report));
          // What a worker that died while writing left must not pass for this check's files.
          files.drop_partials();
          require_regular_reference(*cell.reference);
          nb::object component = host_.get_component(cell.name);
          nb::object db =
              host_.lookup("full_optical_lvs")(component, host::path_text(*cell.reference), **plan_.check_options);
          component.attr("write")(host::path_text(files.layout_partial()));
          if (!host::truth(db.attr("original_file"))) db.attr("original_file") = host::path_text(cell.layout);
          db.attr("save")(host::path_text(files.report_partial()));
          files.put_in_place();
          found = findings(host_, db,
                           plan_.check_options.contains("severity") ? nb::handle(plan_.check_options["severity"])
                                                                    : nb::handle(nb::none()));
          const auto mismatches = nb::cast<long long>(found["mismatches"]);
          if (plan_.pictures && mismatches > 0) draw_pictures(host_, cell, db, component, found);
          host::write_text(
              buffer, name + ": " +
                          (mismatches == 0 ? std::string("no mismatch") : std::to_string(mismatches) + " mismatches") +
                          "\n");
        });
      } catch (nb::python_error& e) {
        // An interruption: nothing new of the check stays; the log says so before it passes on.
        if (!held_) held_ = std::make_unique<host::batch::InterruptsHeld>();
        files.discard();
        interruption.emplace(e);
      }
      if (failure.is_valid()) {
        files.drop_partials();
        host::batch::write_failure(buffer, "ERROR checking " + name + ".\n", failure);
      }
    }
    if (interruption) {
      host::write_text(buffer, "INTERRUPTED checking " + name + ": " + host::batch::interruption_text(*interruption) +
                                   "; no report or layout of this check was kept (a later run checks the cell "
                                   "again).\n");
    }
    batch::write_whole_file(cell.log, log_bytes(buffer));
  } catch (nb::python_error& e) {
    if (!host::is_general_error(e)) {
      if (!held_) held_ = std::make_unique<host::batch::InterruptsHeld>();
      files.discard();
      throw;
    }
    // The log could not be made: its error is the cell's, unless the check failed first.
    if (!failure.is_valid()) failure = nb::borrow(e.value());
  } catch (const photonyx::Error&) {
    if (!failure.is_valid()) failure = nb::borrow(host::to_python_error(std::current_exception()).value());
  }
  if (interruption) throw *interruption;

  CellResult result;
  if (failure.is_valid()) {
    result.kind = CellResult::Kind::failed;
    host::batch::describe_error(failure, result);
    return result;
  }
  result.kind = CellResult::Kind::built;
  result.payload = host::utf8(host::json_text(found));
  return result;
}

CellResult CellChecks::escaped(const std::exception_ptr& error) {
  CellResult result;
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    result.kind = host::is_general_error(e) ? CellResult::Kind::escaped : CellResult::Kind::interrupted;
    host::batch::describe_error(e.value(), result);
  } catch (...) {
    result.kind = CellResult::Kind::escaped;
    host::batch::describe_error(host::to_python_error(std::current_exception()).value(), result);
  }
  return result;
}

void CellChecks::lost(std::size_t index, const std::string& why, bool interrupted) const {
  const CellPlan& cell = plan_.cells[index];
  CheckFiles::remove_partials(cell);
  if (!cell.refusal.empty()) return;
  // What the cell printed died with the worker, which held it in memory.
  const std::string name = host::utf8(cell.name);
  const std::string record =
      interrupted ? "INTERRUPTED checking " + name + ": " + why + ".\n" : "ERROR checking " + name + ".\n" + why + "\n";
  batch::write_whole_file(cell.log, record);
}

}  // namespace photonyx::cli::verify
