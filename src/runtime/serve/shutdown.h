// Serve's shutdown after Ctrl-C: the controllers awaited one after another, each within the grace
// period when there is one and aborted after it (the next one's period starting at once), then
// the final export of the log tables. Called on serve's thread; both log what they find and
// report nothing back.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/config/vrel_config.h"
#include "runtime/serve/controller/controller_pool.h"

namespace vrel::runtime::serve {

// How long serve waits for an aborted controller, once the others have been awaited, before it
// says that it is still ending. The join goes on after it: everything a controller still waits
// for then (a lock release, the readiness save) ends by its shutdown deadline, a few seconds
// after the abort, or at its stop (a call to the suspended store), and nothing may be left
// writing when serve returns.
inline constexpr std::chrono::seconds kAbortReportAfter{30};

// Waits for each controller in turn, `grace` at most for each when given (the period starts
// anew for every controller). A controller that ended with an error or an exception is logged;
// one that is still running when its period is over is logged as a warning and aborted (its sync
// steps are killed, its waits end), and the next one's period starts at once; the aborted ones
// are joined after the last, their ends not reported, while their store calls end on their own
// shutdown deadlines.
void await_controller_shutdown(
    std::vector<std::unique_ptr<controller::PooledController>>& controllers,
    std::optional<std::chrono::seconds> grace);

// The configuration's grace period, as the controllers read it for their calls at shutdown.
using controller::grace_period;

// With an `export` section: all log tables exported through its connection, found among the
// resource files of `resources_dir`, with the stage output files uploaded when the back-end is a
// bucket. Each table's outcome is logged ("export complete", -1 rows for a failed table); a log
// store or connection that cannot be had is a warning and ends the export.
void run_final_export(const config::VrelConfig& config, const std::filesystem::path& resources_dir);

}  // namespace vrel::runtime::serve
