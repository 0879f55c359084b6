// The circuit build loop: busy markers first, then each cell built with its output captured in
// memory, its files written, its marker removed and one console line logged; a summary and a
// build report at the end.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/console.hpp"
#include "host/batch/dask_executor.hpp"
#include "host/batch/executors.hpp"
#include "host/batch/run.hpp"
#include "host/objects.hpp"
#include "host/platform.hpp"
#include "modules/assemble_circuits/circuits.hpp"

namespace photonyx::cli::circuits {
namespace {

namespace batch = host::batch;

struct Pair {
  nb::object name;  // the cell name, a text
  nb::object factory;
};

// `for cell_name, cell in selection`: exactly two values.
Pair unpack(nb::handle item) {
  nb::tuple t = host::unpack(item, 2);
  host::require_text(t[0], "cell name");
  return {nb::borrow(t[0]), nb::borrow(t[1])};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where one cell's files go. The source file's location relative to the project folder is
// mirrored below each root. A cell whose files cannot be made there (a NUL in its name, a name
// that leaves the tree, a source outside the project folder, a name too long for the file system)
// is refused: it gets only a marker and a log, under a name any file system takes, in its folder
// below the log root, or in the log root itself when that folder lies outside.
class CellPaths {
 public:
  CellPaths(const BuildPlan& plan, const std::string& cell_path, nb::handle name, const batch::FileLimits& limits) {
    const std::string cell_name = host::path_bytes(name);
    // posixpath.relpath needs the working directory only for a relative source path.
    const std::string cwd = paths::is_absolute(cell_path) ? std::string() : host::current_directory();
    const std::string relative = paths::relpath(cell_path, plan.pics_path, cwd);
    const std::string gds_folder = paths::dirname(paths::join(plan.out_dir, relative));
    std::string log_folder = paths::dirname(paths::join(plan.log_dir, relative));
    // Lexically inside is not enough: a source folder that is a link to a folder outside the project
    // is outside it too.
    const bool inside = paths::is_within(gds_folder, plan.out_dir) && paths::is_within(log_folder, plan.log_dir) &&
                        paths::is_within(host::real_path(cell_path), plan.real_pics_path);
    // assemble-library's folders, below the same build root: a project folder named like them
    // would put its cells' files over the library's cells of the same names.
    const bool clashes = inside && (paths::is_within(gds_folder, paths::join(plan.out_dir, "pdk")) ||
                                    paths::is_within(log_folder, paths::join(plan.log_dir, "pdk")));
    std::string link;

    if (cell_name.find('\0') != std::string::npos) {
      files_.refusal = batch::nul_refusal(name);
    } else if (paths::escapes_tree(cell_name)) {
      files_.refusal = batch::escaping_refusal(name, "build tree");
    } else if (!inside) {
      files_.refusal = outside_refusal(plan, cell_path, name);
    } else if (clashes) {
      files_.refusal = "the files of cell " + host::utf8(host::repr_of(name)) + " would land in " +
                       paths::join(plan.out_dir, "pdk") + " and " + paths::join(plan.log_dir, "pdk") +
                       ", the folders of assemble-library's cells: the project folder 'pdk' clashes with them " +
                       "(rename it); not built";
    } else {
      files_.gds = paths::join(gds_folder, cell_name + ".gds");
      const std::string base = paths::basename(files_.gds);
      files_.ports = paths::join(paths::dirname(files_.gds), {"ports", base.substr(0, base.size() - 4) + ".json"});
      files_.log = paths::join(log_folder, cell_name + ".log");
      busy_ = paths::join(log_folder, cell_name + ".busy.log");
      link = batch::link_in_files(files_, plan.out_dir, plan.log_dir);
      if (link.empty()) link = photonyx::batch::link_on_the_way(plan.log_dir, busy_);
      if (!link.empty()) {
        files_.refusal = batch::link_refusal(name, link);
      } else if (batch::fits_file_system(files_, limits, busy_)) {
        return;
      } else {
        files_.refusal = batch::length_refusal(name, limits);
      }
    }
    if (!inside || clashes || !link.empty()) log_folder = plan.log_dir;
    const std::string stem = batch::refused_stem(cell_name, limits);
    files_.gds.clear();
    files_.ports.clear();
    files_.log = paths::join(log_folder, stem + ".log");
    busy_ = paths::join(log_folder, stem + ".busy.log");
  }

  const batch::CellFiles& files() const { return files_; }
  const std::string& busy() const { return busy_; }

 private:
  static std::string outside_refusal(const BuildPlan& plan, const std::string& cell_path, nb::handle name) {
    const std::string shown = host::utf8(host::repr_of(name));
    if (!paths::is_within(cell_path, plan.pics_path)) {
      return "cell " + shown + " is defined in " + cell_path + ", outside the project folder " + plan.pics_path +
             ", so its files would land outside the build tree; not built";
    }
    const std::string real = host::real_path(cell_path);
    if (!paths::is_within(real, plan.real_pics_path)) {
      return "cell " + shown + " is defined in " + cell_path + ", which a link resolves to " + real +
             ", outside the project folder " + plan.pics_path + "; not built";
    }
    return "the files of cell " + shown + " would land outside the build tree; not built";
  }

  batch::CellFiles files_;
  std::string busy_;
};

// Whether the cell defined in `cell_path` is one the run builds: every cell, or those defined below
// the folder PATH named.
bool selected(const BuildPlan& plan, const std::string& cell_path) {
  return plan.subset.empty() || paths::is_within(host::real_path(cell_path), plan.subset);
}

void remove_if_present(const host::Services& host, const std::string& path) {
  if (host::path_exists(path)) host.maybe_remove(path);
}

class CircuitWork : public batch::CellWork {
 public:
  CircuitWork(const host::Services& host, const BuildPlan& plan, batch::BatchRun& run, nb::object selection,
              std::vector<std::string> busy_paths, std::vector<bool> mine = {})
      : host_(host),
        plan_(plan),
        run_(run),
        selection_(std::move(selection)),
        busy_paths_(std::move(busy_paths)),
        mine_(std::move(mine)) {}

  std::optional<batch::CellEntry> next_entry() override {
    std::optional<Pair> cell;
    std::string cell_path;
    while (!cell) {
      const std::optional<nb::object> item = host::next_item(selection_);
      if (!item) return std::nullopt;
      cell = unpack(*item);
      cell_path = host_.get_cell_path(cell->factory);
      if (!selected(plan_, cell_path)) {
        cell.reset();
      } else if (position_ < mine_.size() && !mine_[position_++]) {
        cell.reset();  // another shard's
      }
    }
    return entry_of(*cell, cell_path);
  }

  batch::CellEntry entry_of(const Pair& cell, const std::string& cell_path) {
    const CellPaths where(plan_, cell_path, cell.name, run_.limits());
    batch::CellEntry entry;
    entry.name = cell.name;
    entry.factory = cell.factory;
    entry.files = where.files();
    entry.kind = ends_with(cell_path, ".py") ? "python" : "picyml";
    entry.marker = where.busy();
    entry.source = cell_path;
    return entry;
  }

  batch::CellResult build(const batch::CellEntry& cell) override {
    const std::string name = host::utf8(cell.name);
    batch::CellOutputs outputs(cell.files);
    nb::object buffer = host::new_text_buffer();
    nb::object failure;
    std::optional<nb::python_error> interruption;
    try {
      {
        const host::RedirectedStreams redirect(buffer);
        try {
          failure = host::guarded_step([&] {
            batch::build_cell(host_, cell.files, outputs, [&] { return cell.factory(); });
            host::write_text(buffer, batch::success_sentence(name));
          });
        } catch (nb::python_error& e) {
          // An interruption: nothing new of the cell stays; its log says so, then it passes on.
          run_.hold_interrupts();
          outputs.discard();
          interruption.emplace(e);
        }
        if (failure.is_valid()) {
          outputs.keep_complete();
          batch::write_failure(buffer, "ERROR building " + name + ".\n", failure);
          host::write_text(buffer, outputs.removal_record());
        }
      }
      if (interruption) {
        host::write_text(buffer, batch::interrupted_record("INTERRUPTED building " + name + ": ",
                                                           batch::interruption_text(*interruption)));
      }
      // The log is written after the cell's own code ran, which may have planted a link there.
      photonyx::batch::remove_planted_link(cell.files.log);
      batch::write_guarded(host_, cell.files.log, [&] { return host::text_buffer_value(buffer); });
    } catch (nb::python_error& e) {
      // Interrupted while the log was being written: the cell keeps nothing new either.
      if (!host::is_general_error(e)) {
        run_.hold_interrupts();
        outputs.discard();
      }
      throw;
    }
    if (interruption) throw *interruption;

    return batch::cell_result(outputs, failure);
  }

  void lost(const batch::CellEntry& cell, const std::string& why, bool interrupted,
            const std::string& removed) override {
    // What the cell printed died with the worker, which held it in memory.
    const std::string name = host::utf8(cell.name);
    const std::string record = interrupted ? "INTERRUPTED building " + name + ": " + why + ".\n"
                                           : "ERROR building " + name + ".\n" + why + "\n" + removed;
    batch::write_guarded(host_, cell.files.log, [&] { return host::make_text(record); });
  }

  void finished(const batch::CellEntry& cell, const batch::CellResult&) override {
    remove_if_present(host_, cell.marker);
  }

  void ending() override {
    for (const std::string& busy : busy_paths_) remove_if_present(host_, busy);
  }

 private:
  const host::Services& host_;
  const BuildPlan& plan_;
  batch::BatchRun& run_;
  nb::object selection_;
  std::vector<std::string> busy_paths_;
  std::vector<bool> mine_;  // by position among the selected cells: this shard's
  std::size_t position_ = 0;
};

}  // namespace

nb::bytes build_on_worker(std::size_t index, nb::handle spec, nb::handle factory, bool retry) {
  const host::Services host = batch::services();
  // The cell's files come with it: the worker's plan has no folders of its own, nor a selection.
  static const BuildPlan* const plan = new BuildPlan();  // NOLINT(cppcoreguidelines-owning-memory)
  CircuitWork work(host, *plan, batch::worker_run(), nb::none(), {});
  return batch::build_on_worker(work, index, spec, factory, retry);
}

int build_cells(const BuildPlan& plan, const batch::ExecutorOptions& options, batch::BatchRun& run) {
  const host::Services host = batch::services();
  nb::object iter_cells = host.lookup("_iter_cells");
  nb::object first_pass = iter_cells(plan.pdk, plan.custom_cell_names);
  nb::object second_pass = iter_cells(plan.pdk, plan.custom_cell_names);

  // A shard's cells are known only from all the names: a pass of their own, so that an unsharded
  // run lays each marker as it meets the cell, before a later cell's selection may fail.
  std::vector<bool> mine;
  if (run.sharded()) {
    std::vector<nb::object> names;
    for (nb::handle item : iter_cells(plan.pdk, plan.custom_cell_names)) {
      const Pair cell = unpack(item);
      if (selected(plan, host.get_cell_path(cell.factory))) names.push_back(cell.name);
    }
    mine = run.shard_members(names);
  }

  std::vector<std::string> busy_paths;
  std::size_t position = 0;
  for (nb::handle item : first_pass) {
    const Pair cell = unpack(item);
    const std::string cell_path = host.get_cell_path(cell.factory);
    if (!selected(plan, cell_path)) continue;
    if (position < mine.size() && !mine[position++]) continue;
    const CellPaths where(plan, cell_path, cell.name, run.limits());
    if (!run.locked()) {
      // Taken before the first marker: a second run on the same tree changes nothing.
      run.check_links();
      host::make_directories(plan.log_dir);
      run.lock();
    }
    const std::string& busy = where.busy();
    host::make_directories(paths::dirname(busy));
    photonyx::batch::remove_planted_link(busy);
    batch::write_guarded(host, busy, [] { return host::make_text(""); });
    busy_paths.push_back(busy);
    run.add_selected(cell.name);
  }

  if (run.locked()) {
    // The project's modules and templates are what a cell's build may read besides the PDK, whose
    // name and version (or files) every key holds; paths are shown from the project's folder.
    nb::object pdk_name = nb::getattr(plan.pdk, "name", nb::none());
    batch::RunFacts facts;
    facts.versions = batch::version_facts();
    facts.pdk = batch::pdk_identity(plan.pdk, pdk_name, plan.pics_path);
    facts.options = {{"--pdk", host::utf8(host::text_of(pdk_name))}};
    run.use_state(std::move(facts), {plan.pics_path}, plan.pdk.attr("cells"), paths::dirname(plan.pics_path));
  }

  CircuitWork work(host, plan, run, host::iterator_of(second_pass), std::move(busy_paths), mine);
  batch::WorkBuilder builder(run, work);
  const std::unique_ptr<photonyx::batch::Executor> executor = batch::make_executor(options, builder);
  return run.execute(work, *executor, host);
}

}  // namespace photonyx::cli::circuits
