/*
 * Runs a Sync's chosen stages in order through command::run_step and builds one SyncRunRecord
 * holding the execution id, each stage that ran and the error that ended the run. run_sync_stages
 * passes one execution id and one copy of the step options to every step; that copy drops its
 * start gate once a step gets past it. execute_sync_core only folds the record into a Result
 * through outcome().
 */
#include "runtime/sync/core.h"

#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/uuid.h"
#include "runtime/sync/stage.h"

namespace vrel::runtime::sync {

SyncError lock_lost_error(std::string_view asset_name) {
  return SyncError::make(SyncError::Kind::kIo,
                         fmt::format("sync lock of {} was lost while the sync ran",
                                     base::quote_found(asset_name, base::Marks::kSingle)));
}

base::Result<SyncExecutionResult, SyncError> SyncRunRecord::outcome() && {
  // An error wins over the result, so the stages recorded before it are dropped with the record.
  if (error) return base::Err{std::move(*error)};
  return std::move(result);
}

SyncRunRecord run_sync_stages(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& requested,
                              const duration::Duration& default_timeout,
                              const command::StepOptions& options) {
  SyncRunRecord record;
  SyncExecutionResult& run = record.result;
  // Falls back to system_clock() when the options carry no clock; every step of the run gets this
  // same id.
  run.execution_id = base::generate_uuid(options.clock ? *options.clock : base::system_clock());
  run.asset_name = std::string(asset_name);
  // Without a lease the lock can never count as lost.
  const auto lost = [&] { return options.lease && options.lease->lost(); };
  // Marks the run failed, stores the error and moves the record out, so each caller must return
  // the value at once.
  const auto fail = [&](SyncError error) {
    run.success = false;
    record.error = std::move(error);
    return std::move(record);
  };
  // A copy, so that its gate can be dropped after the first step while `options` stays as given.
  command::StepOptions step_options = options;
  for (Stage stage : choose_stages(spec, requested)) {
    if (lost()) return fail(lock_lost_error(asset_name));
    auto done = command::run_step(stage, stage_step(spec, stage), spec.timeout, default_timeout,
                                  run.execution_id, step_options);
    // Only the first step can meet a closed gate, because the gate is reset once any step got past
    // it.
    if (done.gate_closed) {
      record.not_started = true;
      return fail(std::move(*done.error));
    }
    // Started: the rest of the run no longer waits on the gate.
    step_options.start_gate.reset();
    // Worked out before the stage is moved into run.stages; a step without a stage (it never
    // started) counts as failed.
    const bool failed = !done.stage || done.stage->exit_code != 0;
    if (done.stage) run.stages.push_back(std::move(*done.stage));
    // Checked after the stage is recorded and before the step's own error, so a lost lease
    // outranks a timeout or a stop.
    if (lost()) return fail(lock_lost_error(asset_name));
    if (done.error) return fail(std::move(*done.error));
    // A plain non-zero exit ends the run with success false but with no error.
    if (failed) {
      run.success = false;
      break;
    }
  }
  return record;
}

base::Result<SyncExecutionResult, SyncError> execute_sync_core(
    std::string_view asset_name, const kind::SyncSpec& spec,
    const std::optional<std::vector<Stage>>& requested, const duration::Duration& default_timeout,
    const command::StepOptions& options) {
  return run_sync_stages(asset_name, spec, requested, default_timeout, options).outcome();
}

}  // namespace vrel::runtime::sync
