#include "core/batch/build_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/batch/content_key.hpp"
#include "core/batch/files.hpp"

namespace photonyx::batch {
namespace {

std::string options_text(const std::vector<std::pair<std::string, std::string>>& options) {
  KeyBuilder text("options");
  for (const auto& [name, value] : options) text.add(name, value);
  return text.hex();
}

// "--pdk, --x": the options whose values differ, or that only one side has.
std::string changed_options(const std::vector<std::pair<std::string, std::string>>& before,
                            const std::vector<std::pair<std::string, std::string>>& now) {
  std::vector<std::string> names;
  auto value_in = [](const std::vector<std::pair<std::string, std::string>>& options,
                     const std::string& name) -> const std::string* {
    for (const auto& option : options) {
      if (option.first == name) return &option.second;
    }
    return nullptr;
  };
  for (const auto& [name, value] : now) {
    const std::string* old = value_in(before, name);
    if (old == nullptr || *old != value) names.push_back(name);
  }
  for (const auto& [name, value] : before) {
    if (value_in(now, name) == nullptr) names.push_back(name);
  }
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// "demo 0.1.0 -> 0.2.0": the words both sides begin with (the PDK's name) are said once.
std::string pdk_change(const std::string& before, const std::string& now) {
  std::size_t common = 0;
  for (std::size_t i = 0; i < before.size() && i < now.size() && before[i] == now[i]; ++i) {
    if (before[i] == ' ') common = i + 1;
  }
  return before + " -> " + now.substr(common);
}

// A time that is not yet two seconds old may be shared by a later write to the same file (a file
// system that keeps seconds, or a coarse clock): recorded as is, that write would keep the fast
// path's verdict of "unchanged" (git's "racily clean" entries). It is recorded as a time no file
// has, so that its digest decides next time, when the time is settled.
std::int64_t settled(std::int64_t mtime_ns) {
  constexpr std::int64_t kSettle = 2'000'000'000;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return mtime_ns > now - kSettle ? -1 : mtime_ns;
}

}  // namespace

const FileProbe::Stat& FileProbe::stat(const std::string& path) {
  auto found = stats_.find(path);
  if (found != stats_.end()) return found->second;
  Stat facts;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    facts.present = true;
    facts.size = static_cast<std::int64_t>(st.st_size);
    facts.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return stats_.emplace(path, facts).first->second;
}

std::optional<std::string> FileProbe::digest(const std::string& path) {
  auto found = digests_.find(path);
  if (found != digests_.end()) return found->second;
  std::optional<std::string> digest;
  if (stat(path).present) {
    try {
      digest = file_digest(path);
    } catch (const OsError&) {  // NOLINT(bugprone-empty-catch): unreadable is "not that file"
    }
  }
  return digests_.emplace(path, digest).first->second;
}

std::optional<FileFacts> FileProbe::facts(const std::string& path) {
  const Stat& now = stat(path);
  if (!now.present) return std::nullopt;
  std::optional<std::string> bytes = digest(path);
  if (!bytes) return std::nullopt;
  return FileFacts{path, *bytes, now.size, settled(now.mtime_ns)};
}

bool FileProbe::same(const FileFacts& recorded) {
  const Stat& now = stat(recorded.path);
  if (!now.present) return false;
  if (now.size == recorded.size && now.mtime_ns == recorded.mtime_ns) return true;
  if (now.size != recorded.size) return false;
  const std::optional<std::string> bytes = digest(recorded.path);
  return bytes && *bytes == recorded.digest;
}

std::string build_key(const CellFacts& now, const std::vector<FileFacts>& inputs) {
  KeyBuilder key("cell build");
  key.add("name", now.name).add("kind", now.kind).add("source", now.source);
  key.add("versions", now.versions).add("pdk", now.pdk).add("options", options_text(now.options));
  for (const FileFacts& input : inputs) key.add(input.path, input.digest);
  return key.hex();
}

std::optional<std::string> why_build(CellRecordOnDisk* last, const CellFacts& now, FileProbe& probe,
                                     const std::function<std::string(const std::string&)>& shown, bool& refreshed) {
  refreshed = false;
  if (last == nullptr || last->key.empty()) return "no earlier build";
  if (last->kind != now.kind || last->source != now.source) {
    return now.source.empty() ? std::string("no earlier build") : "source changed: " + shown(now.source);
  }
  if (last->versions != now.versions) return "photonyx changed";
  const std::string options = changed_options(last->options, now.options);
  if (!options.empty()) return "options changed: " + options;
  if (last->pdk != now.pdk) return "PDK changed: " + pdk_change(last->pdk, now.pdk);

  // Which inputs still hold their bytes: the source's verdict comes before the modules'.
  auto touched = [&](FileFacts& input) {
    const FileProbe::Stat& stat = probe.stat(input.path);
    if (stat.present && (stat.size != input.size || stat.mtime_ns != input.mtime_ns)) {
      input.size = stat.size;
      input.mtime_ns = settled(stat.mtime_ns);
      refreshed = true;
    }
  };
  const FileFacts* changed_module = nullptr;
  for (FileFacts& input : last->inputs) {
    if (probe.same(input)) {
      touched(input);
      continue;
    }
    if (input.path == now.source) return "source changed: " + shown(now.source);
    if (changed_module == nullptr) changed_module = &input;
  }
  if (changed_module != nullptr) return "imported module changed: " + shown(changed_module->path);

  for (std::optional<FileFacts>* output : {&last->gds, &last->ports}) {
    if (!*output) continue;
    if (!probe.stat((*output)->path).present) return "output missing: " + shown((*output)->path);
    if (!probe.same(**output)) return std::string("output changed since it was written");
    touched(**output);
  }
  // A ports file the build did not write, there now, is not its output either.
  if (!last->gds || last->gds->path != now.gds) return "output missing: " + shown(now.gds);
  if (!last->ports && !now.ports.empty() && probe.stat(now.ports).present) {
    return std::string("output changed since it was written");
  }
  // Every part agrees; the key says whether the record is one this version would have written.
  if (build_key(now, last->inputs) != last->key) return "no earlier build";
  return std::nullopt;
}

CellRecordOnDisk make_record(const CellFacts& now, std::vector<FileFacts> inputs, std::optional<FileFacts> gds,
                             std::optional<FileFacts> ports, double seconds) {
  std::sort(inputs.begin(), inputs.end(), [](const FileFacts& a, const FileFacts& b) { return a.path < b.path; });
  inputs.erase(std::unique(inputs.begin(), inputs.end(),
                           [](const FileFacts& a, const FileFacts& b) { return a.path == b.path; }),
               inputs.end());
  CellRecordOnDisk record;
  record.key = build_key(now, inputs);
  record.kind = now.kind;
  record.source = now.source;
  record.versions = now.versions;
  record.pdk = now.pdk;
  record.options = now.options;
  record.inputs = std::move(inputs);
  record.gds = std::move(gds);
  record.ports = std::move(ports);
  record.seconds = seconds;
  return record;
}

}  // namespace photonyx::batch
