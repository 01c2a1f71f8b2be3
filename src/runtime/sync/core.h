// execute_sync_core: the chosen stages of one Sync run one after another as child processes,
// stopping at the first that fails. Blocks the calling thread; at most one child of a run exists
// at a time, and runs of different assets may go on in parallel threads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/sync.h"
#include "runtime/sync/command/step.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync {

using error::SyncError;
using result::Stage;
using result::SyncExecutionResult;

// The failure of a sync whose lock lease was lost while it ran (SyncError::Io).
SyncError lock_lost_error(std::string_view asset_name);

// A fresh execution id, then execute_step for each stage of choose_stages. A stage that exits
// non-zero (or by a signal) is recorded, sets success false and ends the run; a step error ends
// it with that error and the stages that ran before are dropped. With a lease in `options`, no
// stage starts once it is lost, and a stage that ends (however) after it was lost fails the
// run with lock_lost_error: its work may have overlapped another holder's.
base::Result<SyncExecutionResult, SyncError> execute_sync_core(
    std::string_view asset_name, const kind::SyncSpec& spec,
    const std::optional<std::vector<Stage>>& requested, const duration::Duration& default_timeout,
    const command::StepOptions& options = {});

}  // namespace vrel::runtime::sync
