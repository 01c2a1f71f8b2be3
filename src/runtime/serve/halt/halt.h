// Manual halt and resume: halt suspends every compiled asset, resume lifts suspensions by exact
// asset name. Both work on the local directory `<state>/suspended`, whatever back-end the
// workspace names. Blocking calls; no lock guards the records: a serve loop on the local back-end
// reads an asset's record before each sync it would start, so a change made here counts from that
// asset's next sync request.
#pragma once

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/serve/error/serve_error.h"
#include "runtime/serve/halt/suspended_dir.h"

namespace vrel::runtime::serve::halt {

// The target of this module's log events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve";

// Writes a record with `reason`, one shared suspension time and no execution id for every
// compiled asset of the target (all `assets/*.yaml`, in name order) that has none yet; existing
// records stay untouched. Returns the names newly suspended. The names are read under the
// target's lock, waiting for a compile that writes it until `stop`; the records are then written
// together (LocalSuspendedStore::write_all), so a halt of thousands of assets waits for the disk
// once, not once per asset. A target that cannot be read gives "compile error: {}", a store
// failure (a stop included) "storage error: {}"; then no record is written, unless one failed to
// take its name, which leaves those before it in place.
base::Result<std::vector<std::string>, error::ServeError> halt(
    const std::filesystem::path& target_dir, std::string_view reason,
    const std::filesystem::path& state_dir, std::stop_token stop = {},
    const base::Clock& clock = base::system_clock());

// halt in the state directory of `project_dir`'s configuration (the default state directory when
// it cannot be loaded). When that configuration keeps suspensions in a bucket, a warning says
// that a serve on the bucket will not see these local records.
base::Result<std::vector<std::string>, error::ServeError> halt_in_workspace(
    const std::filesystem::path& project_dir, const std::filesystem::path& target_dir,
    std::string_view reason, std::stop_token stop = {},
    const base::Clock& clock = base::system_clock());

// With names: removes each one's record, in order, returning the names that had one (a name
// given twice comes back once). Without names: removes nothing and returns the asset_name of
// every record, sorted. The first failure ends the call; what was removed stays removed.
FileResult<std::vector<std::string>> resume(std::span<const std::string> names,
                                            const std::filesystem::path& state_dir);

}  // namespace vrel::runtime::serve::halt
