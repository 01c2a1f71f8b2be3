// execute_sync_core: the chosen stages of one Sync run one after another as child processes,
// stopping at the first that fails; run_sync_stages gives the same run's record, a failed run's
// stages included. Blocks the calling thread; at most one child of a run exists at a time, and
// runs of different assets may go on in parallel threads.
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

// A run as far as it went: every stage that ran, a stage that failed part-way included (see
// command::StepRecord), and the error that ended the run early, if one did (then `result.success`
// is false).
struct SyncRunRecord {
  SyncExecutionResult result;
  std::optional<SyncError> error;
  // The first step met a closed start gate (command::StepOptions::start_gate): nothing ran.
  bool not_started = false;

  // The caller's outcome: the error when there is one (the stages are dropped with it), else the
  // result.
  base::Result<SyncExecutionResult, SyncError> outcome() &&;
};

// A fresh execution id, then command::run_step for each stage of choose_stages. A stage that
// exits non-zero (or by a signal) is recorded, sets success false and ends the run; a step error
// ends it with that error, after the stages that ran and the failed step's own stage when it had
// started. With a lease in `options`, no stage starts once it is lost, and a stage that ends
// (however) after it was lost fails the run with lock_lost_error: its work may have overlapped
// another holder's. The start gate of `options` holds back the first step only: a run whose
// first step has started runs on to its end.
SyncRunRecord run_sync_stages(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& requested,
                              const duration::Duration& default_timeout,
                              const command::StepOptions& options = {});

// run_sync_stages as an outcome: a step error ends the run with that error, and the stages that
// ran before are dropped.
base::Result<SyncExecutionResult, SyncError> execute_sync_core(
    std::string_view asset_name, const kind::SyncSpec& spec,
    const std::optional<std::vector<Stage>>& requested, const duration::Duration& default_timeout,
    const command::StepOptions& options = {});

}  // namespace vrel::runtime::sync
