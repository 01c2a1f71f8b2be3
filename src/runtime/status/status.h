// asset_status: for the selected assets of a compiled target, what earlier evaluations, syncs
// and the serve loop left in the state directory: the cached evaluation, the rows of the newest
// sync run and the suspension record. Reads only, creates no database; synchronous, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/log/log_error.h"
#include "runtime/log/log_store.h"
#include "runtime/log/sync_log_entry.h"
#include "runtime/serve/suspended/suspended_info.h"
#include "runtime/storage/storage_error.h"

namespace vrel::runtime::status {

struct AssetStatus {
  std::string asset;
  std::optional<evaluate::result::AssetEvalResult> evaluation;
  // Every row of the newest execution, oldest stage first; none when there is none.
  std::optional<std::vector<log::SyncLogEntry>> last_sync;
  std::optional<serve::suspended::SuspendedInfo> suspended;
};

struct StatusResult {
  // In the order of the selected names.
  std::vector<AssetStatus> assets;
};

// The cause of a failed status, shown by its own message with no prefix.
struct StatusError {
  std::variant<compile::CompileError, storage::StorageError, log::LogError> cause;

  std::string to_string() const;
};

// Declared member order at every depth; absent members are left out, never null.
nlohmann::ordered_json to_json(const AssetStatus& status);
nlohmann::ordered_json to_json(const StatusResult& result);

// The status of one asset. Without a log store there is no `lastSync`, without a suspension
// directory no `suspended`; a cache file or record that cannot be read fails.
base::Result<AssetStatus, StatusError> collect_asset_status(
    std::string_view asset_name, const std::filesystem::path& cache_dir, log::LogStore* log_store,
    const std::optional<std::filesystem::path>& suspended_dir);

// The selected names (sorted), then collect_asset_status for each; the first failure ends the
// call. No cache directory: `<state>/cache/evaluate` of the current directory's configuration.
// A database path with nothing there (ENOENT) means no log store, and nothing is created; any
// other failure to look at it, the cache file or the suspension record fails with its path. An
// existing database is read as committed (LogStore::open_existing).
// The suspension directory is always read as a local directory, whatever the back-end.
// The names are read under the target's lock, waiting for a compile that writes it until `stop`
// (compile::resolve_compiled_asset_names), and the database waits for another process's write
// until `stop` too.
base::Result<StatusResult, StatusError> asset_status(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<std::filesystem::path>& cache_dir,
    const std::filesystem::path& db_path, const std::filesystem::path& logs_dir,
    const std::optional<std::filesystem::path>& suspended_dir, std::stop_token stop = {});

}  // namespace vrel::runtime::status
