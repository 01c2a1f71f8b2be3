/*
 * Loads the current directory's configuration, fills in each directory the caller left out from
 * its state directory, asks runtime::status for the status of the selected assets and returns it
 * as compact JSON. A failure of either step becomes a StatusCallError holding that error's text.
 */
#include "interface/evaluate/asset_status.h"

#include <utility>

#include "base/json/write.h"
#include "runtime/config/load_config.h"
#include "runtime/status/status.h"

namespace vrel::interface::evaluate {

namespace fs = std::filesystem;

base::Result<std::string, StatusCallError> asset_status_json(
    const fs::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<fs::path>& cache_dir,
    const std::optional<fs::path>& db_path, const std::optional<fs::path>& logs_dir,
    const std::optional<fs::path>& suspended_dir, std::stop_token stop) {
  auto config = runtime::config::load_config(".");
  if (!config.ok()) return base::Err{StatusCallError{config.error().to_string()}};
  // Every default below is derived from this directory: for a state directory S they are
  // S/logs.db, S/logs and S/suspended, and evaluate_cache_dir(S) for the cache. value_or takes its
  // argument already built, so each default is computed even when the caller gave the path.
  const fs::path& state = config->vrel_dir;
  auto status = runtime::status::asset_status(
      target_dir, selectors, excludes,
      cache_dir.value_or(runtime::config::evaluate_cache_dir(state)),
      db_path.value_or(state / "logs.db"), logs_dir.value_or(state / "logs"),
      suspended_dir.value_or(state / "suspended"), std::move(stop));
  if (!status.ok()) return base::Err{StatusCallError{status.error().to_string()}};
  return base::json::dump_compact(runtime::status::to_json(*status));
}

}  // namespace vrel::interface::evaluate
