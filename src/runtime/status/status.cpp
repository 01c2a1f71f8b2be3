/*
 * Builds a read-only status report for assets. asset_status resolves the selected names, picks the
 * cache directory and opens the log database only when its file is there. It then calls
 * collect_asset_status for each name, which reads the cached evaluation, the newest sync rows and
 * the suspension record. wrap turns every lower-level error into a StatusError, so VREL_TRY can
 * pass it up. The to_json overloads then render the result.
 */
#include "runtime/status/status.h"

#include <utility>

#include "base/file.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/storage/local.h"

namespace vrel::runtime::status {
namespace {

namespace fs = std::filesystem;

// Moves the failure of any result into StatusError's cause variant and keeps a success as is; E
// must convert to one of the variant's alternatives.
template <class T, class E>
base::Result<T, StatusError> wrap(base::Result<T, E> result) {
  if (!result.ok()) return base::Err{StatusError{std::move(result).error()}};
  return std::move(result).value();
}

}  // namespace

std::string StatusError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, compile::CompileError>) {
          return e.to_string();
        } else {
          return e.to_string();
        }
      },
      cause);
}

nlohmann::ordered_json to_json(const AssetStatus& status) {
  nlohmann::ordered_json out = {{"asset", status.asset}};
  if (status.evaluation) out["evaluation"] = evaluate::result::to_json(*status.evaluation);
  if (status.last_sync) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : *status.last_sync) rows.push_back(log::to_json(row));
    out["lastSync"] = std::move(rows);
  }
  if (status.suspended) out["suspended"] = serve::suspended::to_json(*status.suspended);
  return out;
}

nlohmann::ordered_json to_json(const StatusResult& result) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& status : result.assets) assets.push_back(to_json(status));
  return {{"assets", std::move(assets)}};
}

base::Result<AssetStatus, StatusError> collect_asset_status(
    std::string_view asset_name, const fs::path& cache_dir, log::LogStore* log_store,
    const std::optional<fs::path>& suspended_dir) {
  AssetStatus status;
  status.asset = std::string(asset_name);
  status.evaluation = VREL_TRY(wrap(storage::LocalCache(cache_dir).read(asset_name)));
  if (log_store != nullptr) {
    auto rows = VREL_TRY(wrap(log_store->latest_sync_log(asset_name)));
    // An empty history leaves last_sync unset, so the JSON omits lastSync rather than showing an
    // empty array.
    if (!rows.empty()) status.last_sync = std::move(rows);
  }
  if (suspended_dir) {
    status.suspended =
        VREL_TRY(wrap(storage::LocalSuspendedStore(*suspended_dir).read(asset_name)));
  }
  return status;
}

base::Result<StatusResult, StatusError> asset_status(
    const fs::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<fs::path>& cache_dir,
    const fs::path& db_path, const fs::path& logs_dir, const std::optional<fs::path>& suspended_dir,
    std::stop_token stop) {
  const std::vector<std::string> names =
      VREL_TRY(wrap(compile::resolve_compiled_asset_names(target_dir, selectors, excludes, stop)));
  const fs::path cache =
      cache_dir ? *cache_dir : config::evaluate_cache_dir(config::resolve_vrel_dir("."));
  // Status only reads: a log database that is not there stays absent, and one that cannot be
  // looked at fails the call rather than showing no history.
  const bool has_database = VREL_TRY(wrap(base::path_present(db_path).map_error(
      [](base::FileError error) { return log::LogError::io(std::move(error.message)); })));
  std::optional<log::LogStore> store;
  if (has_database) {
    // The stop token is no longer needed here, so it is moved into the store's open.
    store = VREL_TRY(wrap(log::LogStore::open_existing(db_path, logs_dir, std::move(stop))));
  }

  StatusResult result;
  result.assets.reserve(names.size());
  for (const std::string& name : names) {
    result.assets.push_back(
        VREL_TRY(collect_asset_status(name, cache, store ? &*store : nullptr, suspended_dir)));
  }
  return result;
}

}  // namespace vrel::runtime::status
