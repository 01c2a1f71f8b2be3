// The compiled target: `assets/<name>.yaml` per resolved asset plus `graph.json`, written by
// write_output, and the CompiledAsset form that consumers read each asset document into.
// Compiles of one target take turns under a lock file in it; readers take no lock.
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
#include "runtime/duration/duration.h"
#include "runtime/kind/metadata.h"
#include "runtime/kind/resolved_connection.h"

namespace vrel::runtime::compile {

inline constexpr std::string_view kAssetsDirName = "assets";
inline constexpr std::string_view kGraphFileName = "graph.json";
// The file in the target whose exclusive flock a compile holds from before it reads the old
// `graph.json` until its last rename, so that two compiles of one target, in one process or in
// two, run one after the other and the second describes the target whole. Inside the target, so
// every path that leads to the target (a symbolic link to it included) leads to this one file.
// Hidden and beside the assets folder, not in it: nothing that reads the target looks at it. It
// stays for good: a lock file removed while a compile waits on its flock would let the next
// compile lock a new file beside it.
inline constexpr std::string_view kTargetLockFileName = ".vrel-compile.lock";
// The longest a compile waits for another compile of its target to let go of the lock. The lock
// is held for a compile's write of its files alone (seconds; not its dbt run or its resolution),
// so a wait of minutes covers a long queue of compiles or a slow network disk, and only a holder
// that is stopped (Ctrl-Z, a paused container) or hung reaches it; the waiting compile then fails
// naming the target rather than wait for ever. A stop (Ctrl-C) ends the wait at once.
inline constexpr std::chrono::minutes kTargetLockWait{5};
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
// file name before any file is touched. The target's lock (kTargetLockFileName, created when
// missing) is then taken, waiting for another compile that holds it until `stop` is requested
// ("the compile was stopped before it wrote <target>") or kTargetLockWait has passed on `clock`
// ("failed to lock <target>: ..."), and held until the last rename: the previous `graph.json` is
// read under it. Under it too, every temporary file in the target and its assets directory
// belongs to a writer that has ended (a killed compile), whatever process id its name carries,
// and all of them are removed (base::remove_temporaries_of_ended_writers). The new text of every
// asset file that changes, and that of `graph.json` when it changes, is first written to a
// temporary file beside it; a failure there (the assets directory not creatable, a directory
// where an asset file must go, a full or read-only disk or folder) ends the compile with the
// previous `graph.json` and asset files untouched and "failed to write <path>: <reason>"
// (CompileError::Write). A stop requested until then ends it likewise with "the compile was
// stopped before it wrote <target>"; from the first rename on, the write runs to its end. When
// the output holds assets that the previous `graph.json` does not list, that graph is then
// replaced by one listing both (the output's graph plus the previous stale nodes). The temporary
// files are then renamed into place in resolution order (a file that already holds its text is
// left alone); the asset files of names that the previous graph listed and this output lacks are
// removed, so a deleted asset is never evaluated or synced again; `graph.json` is replaced last.
// A failure (or a kill) among the renames leaves some asset files new beside a graph that lists
// every file there. No other file is touched, the lock file aside.
base::Result<void, CompileError> write_output(const CompileOutput& output,
                                              const std::filesystem::path& target_dir,
                                              std::stop_token stop = {},
                                              const base::Clock& clock = base::system_clock());

}  // namespace vrel::runtime::compile
