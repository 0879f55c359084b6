// The keys of this run's checks, and the last result of each cell under the key it was found
// with: what lets --skip-unchanged report a cell without checking it again.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/batch/content_key.hpp"
#include "core/batch/files.hpp"
#include "core/batch/paths.hpp"
#include "core/common/errors.hpp"
#include "host/batch/state_file.hpp"
#include "host/platform.hpp"
#include "modules/verify/verify.hpp"

namespace photonyx::cli::verify {
namespace {

namespace batch = photonyx::batch;
namespace paths = photonyx::batch::paths;

constexpr const char* kStateFormat = "photonyx-verify-state";
constexpr int kStateVersion = 1;

// The sources below the project's cell folder that a cell's build may read: its Python modules
// and circuit templates (a cell imports helpers, and a template places other cells), sorted.
std::vector<std::string> project_sources(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  if (folder.empty() || !fs::is_directory(fs::path(folder), error)) return found;
  fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name == "__pycache__") {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    const std::string extension = it->path().extension().string();
    if ((extension == ".py" || extension == ".yml" || extension == ".yaml") && it->is_regular_file(error)) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool is_text_key(nb::handle value) { return nb::isinstance<nb::str>(value); }

// Only a regular file is read for a key: a FIFO would keep the run waiting before its first cell.
bool regular(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

}  // namespace

SourceBuildKeys::SourceBuildKeys(const host::Services& host, const Plan& plan, const std::string& cell_folder)
    : plan_(plan) {
  batch::KeyBuilder shared("cell sources");
  shared.add("versions", host::utf8(host.lookup("version_text")()));
  shared.add("pdk", host::utf8(host::text_of(plan.pdk_name)));
  for (const std::string& file : project_sources(cell_folder)) {
    try {
      shared.add_file(paths::relpath(file, cell_folder, cell_folder), file);
    } catch (const batch::OsError&) {
      // Unreadable now: a cell's key cannot be told, since the cell may read it.
      shared_.clear();
      return;
    }
  }
  shared_ = shared.hex();
}

std::optional<std::string> SourceBuildKeys::build_key(std::size_t index) {
  const CellPlan& cell = plan_.cells[index];
  if (shared_.empty() || cell.source.empty() || !regular(cell.source)) return std::nullopt;
  try {
    batch::KeyBuilder key("build");
    key.add("cell", host::utf8(cell.name)).add("shared", shared_).add_file("source", cell.source);
    return key.hex();
  } catch (const batch::OsError&) {
    return std::nullopt;
  }
}

void key_checks(Plan& plan, batch::BuildKeys& keys) {
  std::map<std::string, std::string> digests;  // the same reference is read once
  for (std::size_t i = 0; i < plan.cells.size(); ++i) {
    CellPlan& cell = plan.cells[i];
    cell.key.reset();
    if (!cell.reference || !cell.refusal.empty() || !regular(*cell.reference)) continue;
    const std::optional<std::string> build = keys.build_key(i);
    if (!build) continue;
    auto digest = digests.find(*cell.reference);
    if (digest == digests.end()) {
      try {
        digest = digests.emplace(*cell.reference, batch::file_digest(*cell.reference)).first;
      } catch (const batch::OsError&) {
        continue;  // the check will say why it cannot be read
      }
    }
    cell.key = batch::check_key(*build, digest->second, plan.options_text);
  }
}

CheckState::CheckState(std::string path) : path_(std::move(path)) {
  // A state that is missing, unreadable or of another format holds nothing: every cell is checked.
  const host::batch::StateDocument document = host::batch::read_state_file(path_, kStateFormat, kStateVersion);
  for (auto [name, value] : document.cells) {
    if (!is_text_key(name) || !nb::isinstance<nb::dict>(value)) continue;
    nb::dict entry = nb::borrow<nb::dict>(value);
    if (!entry.contains("key") || !entry.contains("entry") || !is_text_key(entry["key"]) ||
        !nb::isinstance<nb::dict>(entry["entry"])) {
      continue;
    }
    cells_[name] = entry;
  }
}

std::optional<nb::dict> CheckState::last(nb::handle name, const std::string& key) const {
  if (!cells_.contains(name)) return std::nullopt;
  nb::dict held = nb::borrow<nb::dict>(cells_[name]);
  if (host::utf8(held["key"]) != key) return std::nullopt;
  nb::dict entry = nb::borrow<nb::dict>(held["entry"]);
  if (!entry.contains("status")) return std::nullopt;
  nb::object status = entry["status"];
  if (!nb::str("clean").equal(status) && !nb::str("mismatch").equal(status)) return std::nullopt;
  return entry;
}

void CheckState::record(nb::handle name, const std::string& key, nb::handle entry) {
  nb::dict held;
  held["key"] = host::make_text(key);
  held["entry"] = entry;
  cells_[name] = held;
}

void CheckState::forget(nb::handle name) {
  if (cells_.contains(name)) nb::del(cells_[name]);
}

void CheckState::save() const { host::batch::write_state_file(path_, kStateFormat, kStateVersion, cells_); }

}  // namespace photonyx::cli::verify
