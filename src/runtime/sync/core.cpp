#include "runtime/sync/core.h"

#include <string>

#include <fmt/format.h>

#include "base/uuid.h"
#include "runtime/sync/stage.h"

namespace vrel::runtime::sync {

SyncError lock_lost_error(std::string_view asset_name) {
  return SyncError::make(SyncError::Kind::kIo,
                         fmt::format("sync lock of '{}' was lost while the sync ran", asset_name));
}

base::Result<SyncExecutionResult, SyncError> execute_sync_core(
    std::string_view asset_name, const kind::SyncSpec& spec,
    const std::optional<std::vector<Stage>>& requested, const duration::Duration& default_timeout,
    const command::StepOptions& options) {
  SyncExecutionResult run;
  run.execution_id = base::generate_uuid(options.clock ? *options.clock : base::system_clock());
  run.asset_name = std::string(asset_name);
  const auto lost = [&] { return options.lease && options.lease->lost(); };
  for (Stage stage : choose_stages(spec, requested)) {
    if (lost()) return base::Err{lock_lost_error(asset_name)};
    auto done = command::execute_step(stage, stage_step(spec, stage), spec.timeout, default_timeout,
                                      run.execution_id, options);
    if (lost()) return base::Err{lock_lost_error(asset_name)};
    if (!done.ok()) return base::Err{std::move(done).error()};
    const bool failed = done->exit_code != 0;
    run.stages.push_back(std::move(*done));
    if (failed) {
      run.success = false;
      break;
    }
  }
  return run;
}

}  // namespace vrel::runtime::sync
