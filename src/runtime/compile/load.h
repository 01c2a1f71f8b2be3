// Reading from disk: the resource files below a resources directory, and the compiled target
// (`graph.json` and the asset documents) with selectors applied. Each call reads afresh and
// keeps nothing; any thread.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

// Every `*.yaml` and `*.yml` file below `dir` (dot-directories included), in sorted walk order,
// parsed into resources. Parse errors of all files are collected; an I/O failure ends the walk
// and drops them.
base::Result<std::vector<kind::VrelKind>, CompileError> load_resources(
    const std::filesystem::path& dir);

// What the walk does with a directory or resource file that it cannot read.
enum class OnUnreadable {
  kStop,  // the walk ends with the I/O error, as a compile must
  kSkip,  // it is passed over and the walk goes on, for a caller that only looks at the others
};

// One directory level of the walk. A directory already in `visited` (by canonical path) is not
// read again, which ends symbolic-link loops. Each file's resources are appended to `batches` as
// one batch, so that the whole list is moved into place once at the end.
base::Result<void, CompileError> load_resources_recursive(
    const std::filesystem::path& dir, std::vector<std::vector<kind::VrelKind>>& batches,
    std::set<std::filesystem::path>& visited, std::vector<CompileError>& errors,
    OnUnreadable on_unreadable = OnUnreadable::kStop);

// The `graph.json` of a target directory.
base::Result<DependencyGraph, CompileError> load_graph(const std::filesystem::path& target_dir);

// The selected asset names, sorted. Without selectors and excludes: the stems of the `*.yaml`
// files in `assets` (the graph is read but not parsed).
base::Result<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes);

// (asset name, document text) of every selected asset, in name order; the texts are not parsed.
base::Result<std::vector<std::pair<std::string, std::string>>, CompileError> load_compiled_assets(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes);

}  // namespace vrel::runtime::compile
