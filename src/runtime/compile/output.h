// The compiled target: `assets/<name>.yaml` per resolved asset plus `graph.json`, written by
// write_output under the target's lock, and the CompiledAsset form that consumers read each asset
// document into.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/yaml/error.h"
#include "base/yaml/writer.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/compile/target_lock.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/metadata.h"
#include "runtime/kind/resolved_connection.h"

namespace vrel::runtime::compile {

inline constexpr std::string_view kAssetsDirName = "assets";
inline constexpr std::string_view kGraphFileName = "graph.json";
// The longest asset name whose file name "<name>.yaml" fits the usual limit of 255 bytes.
inline constexpr std::size_t kMaxAssetNameBytes = 250;

struct CompiledAssetSpec {
  std::vector<std::string> upstreams;
  std::vector<ResolvedOnDriftEntry> on_drift;
  bool auto_sync = true;
  std::optional<std::set<int64_t>> dbt_cloud_job_ids;
  std::optional<duration::Duration> evaluate_cache_ttl;
  std::optional<std::string> model_name;

  bool operator==(const CompiledAssetSpec&) const = default;
};

// One compiled asset document as read back; the document's `kind` is not kept.
struct CompiledAsset {
  std::string api_version;
  kind::Metadata metadata;
  CompiledAssetSpec spec;
  // Read back without the Identity env map, which is never written.
  std::optional<kind::ResolvedConnection> connection;

  const std::string& name() const { return metadata.name; }
  bool operator==(const CompiledAsset&) const = default;
};

// Direct-mode readers of the records of a compiled asset document.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c,
                                                CompiledAssetSpec& out);
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, CompiledAsset& out);

// Reads one compiled asset document (the text of an asset file or of a sync proposal); a text
// holding a second document fails.
base::Result<CompiledAsset, base::yaml::Error> read_compiled_asset(std::string_view text);

// Borrowing views of a ResolvedAsset in its written form: apiVersion, kind, metadata, `spec`
// (upstreams and onDrift only when not empty, autoSync, dbtCloudJobIds when known,
// evaluateCacheTtl when set, modelName), connection when there is one.
struct CompiledAssetSpecYaml {
  const ResolvedAsset& asset;
};
struct CompiledAssetYaml {
  const ResolvedAsset& asset;
};
void write_yaml(base::yaml::Writer& w, const CompiledAssetSpecYaml& spec);
void write_yaml(base::yaml::Writer& w, const CompiledAssetYaml& document);

// The document text of one asset; a writer failure is Parse(KindError::Yaml).
base::Result<std::string, CompileError> compiled_asset_text(const ResolvedAsset& asset);

// Writes the target so that a compile killed at any point leaves no torn file and no stale asset
// that a later compile would not remove, and a compile that fails to write before its first
// rename leaves the target as it was. Every asset name must pass the resource name rule and fit a
// file name before any file is touched. The target's lock is then taken exclusive (hold_target:
// the target, its assets folder and the lock file made when missing), waiting for another compile
// or a reader that holds it until `stop` is requested ("the compile was stopped before it wrote
// <target>") or kTargetLockWait has passed on `clock` ("failed to lock <target>: ..."), and held
// until the last rename; every file below the target is then reached through the folder that was
// locked. The previous `graph.json` is read under it. Under it too, every temporary file in the
// target and its assets directory belongs to a writer that has ended (a killed compile),
// whatever process id its name carries, and all of them are removed
// (base::remove_temporaries_of_ended_writers). The new text of every asset file that changes, and
// that of `graph.json` when it changes, is first written to a temporary file beside it; a failure
// there (the assets directory not creatable, a directory where an asset file must go, a full or
// read-only disk or folder) ends the compile with the previous `graph.json` and asset files
// untouched and "failed to write <path>: <reason>" (CompileError::Write). A stop requested until
// then ends it likewise with "the compile was stopped before it wrote <target>"; from the first
// rename on, the write runs to its end. When the output holds assets that the previous
// `graph.json` does not list, that graph is then replaced by one listing both (the output's graph
// plus the previous stale nodes). The temporary files are then renamed into place in resolution
// order (a file that already holds its text is left alone); the asset files of names that the
// previous graph listed and this output lacks are removed, so a deleted asset is never evaluated
// or synced again; `graph.json` is replaced last. A failure (or a kill) among the renames leaves
// some asset files new beside a graph that lists every file there. No other file is touched, the
// lock file and the pending file (kTargetPendingFileName) aside.
//
// Where the lock cannot be had the compile goes on without it. In a target folder that takes no
// new file (EACCES, EROFS) and holds no lock file yet, a compile whose every file is there as it
// would write it succeeds, changing and sweeping nothing, and any other fails with "failed to
// create <target>/.vrel-compile.lock: <reason>". On a file system that takes no flock the compile
// writes as above, warned about once, and sweeps only the temporaries that the file layer judges
// abandoned by their age and process (base::remove_stale_temporaries), since another writer may
// be at work.
base::Result<void, CompileError> write_output(const CompileOutput& output,
                                              const std::filesystem::path& target_dir,
                                              std::stop_token stop = {},
                                              const base::Clock& clock = base::system_clock());

}  // namespace vrel::runtime::compile
