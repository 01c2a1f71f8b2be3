/*
 * Opens the inspection store under the state directory and lists an asset's records, either all of
 * them or only the changed ones, capped by `limit`. It then optionally passes them to
 * backfill_jobs with the configured default timeout, and serializes the list. A listing error
 * returns early, so the backfill runs only after a successful listing.
 */
#include "interface/inspect/list.h"

#include <limits>
#include <utility>
#include <vector>

#include "interface/inspect/backfill.h"
#include "runtime/config/load_config.h"
#include "runtime/inspect/inspection_store.h"

namespace vrel::interface::inspect {

namespace rt = runtime;

base::Result<std::string, rt::inspect::InspectError> list_inspections(
    std::string_view asset_name, std::uint64_t limit,
    const std::optional<std::filesystem::path>& target_dir, bool changed_only,
    const std::optional<std::filesystem::path>& vrel_dir, std::stop_token stop) {
  const std::filesystem::path state = vrel_dir ? *vrel_dir : rt::config::resolve_vrel_dir(".");
  const rt::inspect::InspectionStore store(state / "inspections");
  // The uint64 limit reaches the store without narrowing, and the build fails on a platform where
  // size_t is narrower.
  static_assert(std::numeric_limits<std::size_t>::max() >=
                std::numeric_limits<std::uint64_t>::max());
  std::vector<rt::inspect::SyncInspection> records = VREL_TRY(
      changed_only ? store.list_changed(asset_name, limit) : store.list(asset_name, limit));
  if (target_dir) {
    backfill_jobs(rt::config::resolve_default_timeout_value(), store, records, *target_dir,
                  asset_name, std::move(stop));
  }
  return rt::inspect::dump_inspection_list(records);
}

}  // namespace vrel::interface::inspect
