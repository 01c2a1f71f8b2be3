// list_inspections: an asset's newest inspection records as the module returns them, with the
// job backfill when a compiled target is given. Blocks the calling thread, on BigQuery only for
// the backfill; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/inspect/inspect_error.h"

namespace vrel::interface::inspect {

// The newest `limit` records of `<state>/inspections/<asset>` (only "changed" ones with
// `changed_only`), oldest first, as one compact JSON array. The state directory is `vrel_dir`,
// else that of the current directory's configuration. With `target_dir` the records without
// jobs are backfilled under the configuration's default timeout; that never fails the call. The
// backfill waits for a compile that writes the target, and for BigQuery, until `stop`.
base::Result<std::string, runtime::inspect::InspectError> list_inspections(
    std::string_view asset_name, std::uint64_t limit,
    const std::optional<std::filesystem::path>& target_dir, bool changed_only,
    const std::optional<std::filesystem::path>& vrel_dir, std::stop_token stop = {});

}  // namespace vrel::interface::inspect
