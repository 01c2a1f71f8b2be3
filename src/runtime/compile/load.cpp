/*
 * Reads compile input and compiled targets from disk. load_resources checks that the directory
 * exists. load_resources_recursive then walks it depth-first in byte-wise name order and parses
 * each resource file into a batch of its own. Parse errors are gathered while the walk goes on,
 * but an I/O error ends it. TargetReader takes the target's lock shared in open(), and graph(),
 * asset_names() and assets() read every file through that locked folder; each free function at the
 * end opens a reader for one call.
 */
#include "runtime/compile/load.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "runtime/compile/file_errors.h"
#include "runtime/compile/output.h"
#include "runtime/kind/metadata.h"
#include "runtime/select/select.h"

namespace vrel::runtime::compile {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

namespace {

// file_io_error is overloaded (see the two-argument call below), so this one-signature wrapper is
// what map_error can take.
CompileError as_compile_error(const base::FileError& error) { return file_io_error(error); }

// The comparison is case-sensitive, so "a.YAML" is not read, and a file named ".yaml" has an empty
// extension (its stem is ".yaml"), so it is not read either.
bool is_resource_file(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".yaml" || ext == ".yml";
}

}  // namespace

Result<std::vector<kind::VrelKind>, CompileError> load_resources(const fs::path& dir) {
  // Only "no such file" is a missing directory; one that cannot be looked at says why.
  if (!VREL_TRY(base::path_present(dir).map_error(as_compile_error))) {
    return Err{
        CompileError::io(fmt::format("assets directory not found: {}", base::shown_path(dir)))};
  }
  std::vector<std::vector<kind::VrelKind>> batches;
  std::set<fs::path> visited;
  std::vector<CompileError> errors;
  VREL_TRY_VOID(load_resources_recursive(dir, batches, visited, errors));
  // With any parse error the load fails as a whole, after every file was tried; no partial list
  // comes back.
  if (auto error = collect_errors(std::move(errors))) return Err{std::move(*error)};
  // The batches are counted first so the result is allocated once.
  size_t total = 0;
  for (const auto& batch : batches) total += batch.size();
  std::vector<kind::VrelKind> resources;
  resources.reserve(total);
  for (auto& batch : batches) {
    std::move(batch.begin(), batch.end(), std::back_inserter(resources));
    // Each batch's buffer is freed as soon as it is moved out, so peak memory stays near one copy
    // of the list.
    batch = {};
  }
  return resources;
}

Result<void, CompileError> load_resources_recursive(
    const fs::path& dir, std::vector<std::vector<kind::VrelKind>>& batches,
    std::set<fs::path>& visited, std::vector<CompileError>& errors, OnUnreadable on_unreadable) {
  const bool skip = on_unreadable == OnUnreadable::kSkip;
  std::error_code ec;
  // Resolving links gives two routes to one directory the same key; a link "sub/up" pointing at
  // `dir` is then found in `visited`.
  fs::path canonical = fs::canonical(dir, ec);
  // Under kSkip a directory that cannot be resolved is treated as empty.
  if (ec) return skip ? Result<void, CompileError>() : Err{file_io_error(dir, ec.value())};
  // A directory already walked yields nothing more, which ends link loops and never loads a file
  // twice.
  if (!visited.insert(std::move(canonical)).second) return {};

  auto listed = base::list_dir_entries(dir);
  if (!listed.ok())
    return skip ? Result<void, CompileError>() : Err{as_compile_error(listed.error())};
  std::vector<base::DirectoryEntry> entries = std::move(listed).value();
  // Siblings share their parent, so comparing the names byte-wise sorts by full path.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const base::DirectoryEntry& a, const base::DirectoryEntry& b) { return a.name < b.name; });
  for (const base::DirectoryEntry& entry : entries) {
    const fs::path path = dir / entry.name;
    // A link that cannot be followed may lead to a folder of resources: never passed over as
    // though it led to none.
    if (entry.kind_error) {
      if (skip) continue;
      return Err{as_compile_error(*entry.kind_error)};
    }
    if (entry.is_directory) {
      // The same `visited`, `batches` and `errors` are shared down the walk, and an I/O error deep
      // inside returns all the way up.
      VREL_TRY_VOID(load_resources_recursive(path, batches, visited, errors, on_unreadable));
      continue;
    }
    if (!is_resource_file(path)) continue;
    auto read = read_input_file(path);
    // Under kStop, VREL_TRY on the next line returns the read error instead.
    if (!read.ok() && skip) continue;
    std::string text = VREL_TRY(std::move(read));
    auto parsed = kind::parse_kinds(text);
    // A bad file is recorded and the walk goes on, so one compile reports every file that fails to
    // parse.
    if (!parsed.ok()) {
      errors.push_back(CompileError::parse(std::move(parsed).error()));
      continue;
    }
    // A file holding no resources still adds an empty batch, which is harmless.
    batches.push_back(std::move(parsed).value());
  }
  return {};
}

Result<TargetReader, CompileError> TargetReader::open(const fs::path& target_dir,
                                                      std::stop_token stop,
                                                      const base::Clock& clock) {
  HeldTarget held = VREL_TRY(hold_target(target_dir, TargetUse::kRead, std::move(stop), clock));
  return TargetReader(target_dir, std::move(held));
}

// The file is opened relative to the locked folder, with the full path passed alongside.
Result<std::string, CompileError> TargetReader::graph_text() const {
  return read_input_file_at(held_.dir(), kGraphFileName, target_dir_ / kGraphFileName);
}

Result<DependencyGraph, CompileError> TargetReader::graph() const {
  std::string text = VREL_TRY(graph_text());
  auto graph = read_graph_json(text);
  // A malformed graph becomes ManifestParse carrying the JSON error's text.
  if (!graph.ok()) return Err{CompileError(ManifestParse{graph.error().to_string()})};
  return std::move(graph).value();
}

Result<std::vector<std::string>, CompileError> TargetReader::asset_names(
    std::span<const std::string> selectors, std::span<const std::string> excludes) const {
  // The graph is read even when no selector needs it, so a target without a readable `graph.json`
  // fails here too.
  std::string text = VREL_TRY(graph_text());
  if (!selectors.empty() || !excludes.empty()) {
    auto graph = read_graph_json(text);
    if (!graph.ok()) return Err{CompileError(ManifestParse{graph.error().to_string()})};
    auto names = select::select_assets(*graph, selectors, excludes);
    if (!names.ok()) return Err{CompileError(Selection{names.error().to_string()})};
    return std::move(names).value();
  }
  std::vector<std::string> entries =
      VREL_TRY(base::list_dir_at(held_.dir(), kAssetsDirName, target_dir_ / kAssetsDirName)
                   .map_error(as_compile_error));
  std::vector<std::string> names;
  for (const fs::path entry : entries) {
    // Only ".yaml" counts here: "b.yaml" gives "b", while "b.yml" and "b.yaml.tmp" are skipped, as
    // is a stem that is not valid UTF-8.
    if (entry.extension() != ".yaml") continue;
    std::string stem = entry.stem().string();
    if (base::find_invalid_utf8(stem)) continue;
    names.push_back(std::move(stem));
  }
  // The sort makes the order independent of how the directory was listed.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::pair<std::string, std::string>>, CompileError> TargetReader::assets(
    std::span<const std::string> selectors, std::span<const std::string> excludes) const {
  std::vector<std::string> names = VREL_TRY(asset_names(selectors, excludes));
  std::vector<std::pair<std::string, std::string>> assets;
  assets.reserve(names.size());
  const fs::path assets_dir = target_dir_ / kAssetsDirName;
  for (std::string& name : names) {
    // A name from a hand-edited graph must not lead outside the assets directory.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      return Err{CompileError::io(fmt::format(
          "invalid asset file name {}", base::quote_found(name + ".yaml", base::Marks::kSingle)))};
    }
    const std::string file_name = fmt::format("{}.yaml", name);
    // A name the graph lists whose file is missing or unreadable fails the whole call.
    std::string text = VREL_TRY(read_input_file_at(
        held_.dir(), fs::path(kAssetsDirName) / file_name, assets_dir / file_name));
    assets.emplace_back(std::move(name), std::move(text));
  }
  return assets;
}

Result<DependencyGraph, CompileError> load_graph(const fs::path& target_dir, std::stop_token stop) {
  // The reader, and with it the shared lock, lasts only until this returns.
  const TargetReader reader = VREL_TRY(TargetReader::open(target_dir, std::move(stop)));
  return reader.graph();
}

Result<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const fs::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::stop_token stop) {
  const TargetReader reader = VREL_TRY(TargetReader::open(target_dir, std::move(stop)));
  return reader.asset_names(selectors, excludes);
}

Result<std::vector<std::pair<std::string, std::string>>, CompileError> load_compiled_assets(
    const fs::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::stop_token stop) {
  const TargetReader reader = VREL_TRY(TargetReader::open(target_dir, std::move(stop)));
  return reader.assets(selectors, excludes);
}

}  // namespace vrel::runtime::compile
