// Reading from disk: the resource files below a resources directory, and the compiled target
// (`graph.json` and the asset documents) with selectors applied, under the target's shared lock.
// Each call reads afresh and keeps nothing; any thread.
#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/compile/target_lock.h"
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

// A compiled target held for reading: from open() until this goes, the target's lock is held
// shared (hold_target), so every read through it sees the files of one compile whole, never a
// compile's write half done; a compile of the target waits meanwhile. Readers that read the
// target more than once for one answer (the graph and the asset files) read it through one of
// these; the functions below each hold one for their own read. Every file is reached through
// the folder that was locked. Not thread-safe; any thread.
class TargetReader {
 public:
  // Waits for a compile that holds the lock until `stop` is requested or kTargetLockWait has
  // passed on `clock`; a target without the lock file is read as it is. Fails as hold_target
  // does for a reader.
  static base::Result<TargetReader, CompileError> open(
      const std::filesystem::path& target_dir, std::stop_token stop = {},
      const base::Clock& clock = base::system_clock());

  // The `graph.json` of the target.
  base::Result<DependencyGraph, CompileError> graph() const;

  // The selected asset names, sorted. Without selectors and excludes: the stems of the `*.yaml`
  // files in `assets` (the graph is read but not parsed).
  base::Result<std::vector<std::string>, CompileError> asset_names(
      std::span<const std::string> selectors, std::span<const std::string> excludes) const;

  // (asset name, document text) of every selected asset, in name order; the texts are not
  // parsed.
  base::Result<std::vector<std::pair<std::string, std::string>>, CompileError> assets(
      std::span<const std::string> selectors, std::span<const std::string> excludes) const;

 private:
  TargetReader(std::filesystem::path target_dir, HeldTarget held)
      : target_dir_(std::move(target_dir)), held_(std::move(held)) {}

  base::Result<std::string, CompileError> graph_text() const;

  std::filesystem::path target_dir_;
  HeldTarget held_;
};

// One read each, through a TargetReader of its own (the stop and the wait as for open()).
// The `graph.json` of a target directory.
base::Result<DependencyGraph, CompileError> load_graph(const std::filesystem::path& target_dir,
                                                       std::stop_token stop = {});

// TargetReader::asset_names.
base::Result<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::stop_token stop = {});

// TargetReader::assets.
base::Result<std::vector<std::pair<std::string, std::string>>, CompileError> load_compiled_assets(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::stop_token stop = {});

}  // namespace vrel::runtime::compile
