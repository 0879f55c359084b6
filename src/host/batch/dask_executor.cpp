#include "host/batch/dask_executor.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>

#include "core/batch/cell_files.hpp"
#include "core/batch/wire.hpp"
#include "core/common/errors.hpp"
#include "host/batch/cell_build.hpp"
#include "host/batch/command_module.hpp"
#include "host/platform.hpp"

namespace photonyx::host::batch {
namespace {

namespace core = photonyx::batch;

constexpr const char* kClientModule = "photonyx.core.cli.dask_cells";

// How many cells are out at once per worker process: one being built and one waiting, so that a
// worker never idles for the round trip to this process between two cells, and Ctrl-C has few
// cells to cancel.
constexpr std::size_t kCellsPerWorker = 4;

CellResult result_of_kind(CellResult::Kind kind, std::string type, std::string message) {
  CellResult result;
  result.kind = kind;
  result.error_type = std::move(type);
  result.error_message = std::move(message);
  return result;
}

// The file's modification time (ns), or -1 when it is not there.
std::int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The last `count` bytes of the file (all of it when shorter).
std::string tail_of(const std::string& path, std::streamoff count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > count ? size - count : 0;
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

CellEntry entry_of_spec(nb::handle spec, nb::handle factory) {
  nb::tuple t = unpack(spec, 6);
  CellEntry entry;
  entry.name = nb::borrow(t[0]);
  entry.kind = utf8(t[1]);
  entry.files.refusal = utf8(t[2]);
  entry.files.gds = path_bytes(t[3]);
  entry.files.ports = path_bytes(t[4]);
  entry.files.log = path_bytes(t[5]);
  entry.factory = nb::borrow(factory);
  return entry;
}

}  // namespace

nb::object connect_cluster(nb::handle address, std::size_t retries) {
  return nb::module_::import_(kClientModule).attr("connect")(address, retries);
}

nb::tuple cell_spec(const CellEntry& entry) {
  return nb::make_tuple(entry.name, make_text(entry.kind), make_text(entry.files.refusal), path_text(entry.files.gds),
                        path_text(entry.files.ports), path_text(entry.files.log));
}

BatchRun& worker_run() {
  // Made once and never destroyed: the worker's interpreter may be gone by the time statics are.
  static BatchRun* run = [] {
    RunSettings settings;
    settings.command = "worker";
    return new BatchRun(std::move(settings));  // NOLINT(cppcoreguidelines-owning-memory)
  }();
  return *run;
}

nb::bytes build_on_worker(CellWork& work, std::size_t index, nb::handle spec, nb::handle factory, bool retry) {
  const CellEntry entry = entry_of_spec(spec, factory);
  if (retry && !entry.files.refused()) CellOutputs::remove_partials(entry.files);
  CellResult result;
  try {
    result = work.build(entry);
  } catch (...) {
    WorkBuilder describe(worker_run(), work);
    result = describe.escaped(std::current_exception());
  }
  const std::string bytes = core::wire::encode_result(index, result, false);
  return nb::bytes(bytes.data(), bytes.size());
}

nb::object committed_on_worker(nb::handle spec, std::int64_t started_ns) {
  const CellEntry entry = entry_of_spec(spec, nb::none());
  if (entry.files.refused()) return nb::none();
  if (modified_ns(entry.files.gds) < started_ns || modified_ns(entry.files.log) < started_ns) return nb::none();
  // The success sentence is the last thing a build writes, after its files are in place.
  const std::string sentence = core::success_sentence(utf8(entry.name));
  std::string tail = tail_of(entry.files.log, static_cast<std::streamoff>(sentence.size() + 1));
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  if (tail.size() < sentence.size() || tail.compare(tail.size() - sentence.size(), sentence.size(), sentence) != 0) {
    return nb::none();
  }
  return nb::bool_(modified_ns(entry.files.ports) >= started_ns);
}

DaskExecutor::DaskExecutor(nb::object cluster, const WorkBuilder& builder, const char* module, nb::handle pdk)
    : cluster_(std::move(cluster)),
      spec_of_([&builder](std::size_t index) -> nb::object { return cell_spec(builder.entry(index)); }) {
  prepare(builder.run().log_dir(), module, pdk);
}

DaskExecutor::DaskExecutor(nb::object cluster, std::function<nb::object(std::size_t)> spec_of,
                           const std::string& log_dir, const char* module, nb::handle pdk)
    : cluster_(std::move(cluster)), spec_of_(std::move(spec_of)) {
  prepare(log_dir, module, pdk);
}

void DaskExecutor::prepare(const std::string& log_dir, const char* module, nb::handle pdk) {
  // The project the workers must see: the current one, or where the command runs outside one.
  nb::object project;
  try {
    project = services().lookup("find_tessel_project_dir")();
  } catch (nb::python_error& e) {
    if (!is_general_error(e)) throw;
    project = path_text(current_directory());
  }
  cluster_.attr("prepare")(module, pdk, project, path_text(log_dir));
  slots_ = kCellsPerWorker * nb::cast<std::size_t>(cluster_.attr("workers")());
}

DaskExecutor::~DaskExecutor() {
  try {
    cluster_.attr("close")();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the run's own ending matters more than the client's
  }
}

void DaskExecutor::start(std::size_t index) {
  cluster_.attr("submit")(index, spec_of_(index));
  ++out_;
}

std::optional<core::CellDone> DaskExecutor::wait() {
  if (out_ == 0) return std::nullopt;
  nb::object got = cluster_.attr("next_done")();
  if (got.is_none()) {
    out_ = 0;
    return std::nullopt;
  }
  --out_;
  nb::tuple t = nb::borrow<nb::tuple>(got);
  core::CellDone done;
  done.index = nb::cast<std::size_t>(t[0]);
  const std::string what = utf8(t[1]);
  using Kind = CellResult::Kind;
  if (what == "result") {
    std::string bytes(nb::cast<nb::bytes>(t[2]).c_str(), nb::cast<nb::bytes>(t[2]).size());
    core::wire::WireResult decoded;
    if (!core::wire::decode_result(bytes, decoded) || decoded.index != done.index) {
      throw photonyx::RuntimeError("a Dask worker sent back a result that is not the cell's");
    }
    done.result = std::move(decoded.result);
  } else if (what == "committed") {
    // A worker that died after putting the cell's files in place: the cell is built.
    done.result.kind = Kind::built;
    done.result.gds_kept = true;
    done.result.ports_kept = truth(t[2]);
  } else if (what == "lost") {
    done.lost = true;
    done.result = core::lost_result(utf8(t[2]), false);
  } else if (what == "escaped") {
    done.result = result_of_kind(Kind::escaped, utf8(t[2]), utf8(t[3]));
  } else {
    // Interrupted: a cell cancelled before it began has nothing to clean up; one still being
    // built when the grace ran out may have left partial files, which the run removes.
    const std::string why = utf8(t[2]);
    done.lost = why.rfind("still running", 0) == 0;
    done.result = core::lost_result(why, true);
  }
  return done;
}

void DaskExecutor::abort() noexcept {
  stopped_ = true;
  try {
    cluster_.attr("stop")();
  } catch (...) {  // NOLINT(bugprone-empty-catch): wait() still gives every cell that was out
  }
}

}  // namespace photonyx::host::batch
