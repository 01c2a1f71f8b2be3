// run_sync_workflow: the full sync of one compiled asset, as a one-shot sync runs it: its Sync,
// the dbt Cloud guard, the stages, the record in the log store, the link to the evaluation that
// led to it, a fresh evaluation after a full sync, and the inspection steps around the stages.
// The caller holds the asset's sync lock. Blocks the calling thread; everything is borrowed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/condition.h"
#include "runtime/kind/sync.h"
#include "runtime/log/log_store.h"
#include "runtime/sync/command/step.h"
#include "runtime/sync/core.h"

namespace vrel::runtime::sync {

// The `sync` of the first onDrift entry (later entries never sync); SpecNotDefined without one.
base::Result<kind::SyncSpec, SyncError> resolve_sync_spec(const compile::CompiledAsset& asset);

// Refuses (DbtCloud) to sync an asset while dbt Cloud runs a job that builds it, unless
// `force`. Job ids without dbt Cloud credentials in the connection are refused before an empty
// id set passes. The one request blocks for at most the client's time limits.
base::Result<void, SyncError> preflight_check_dbt_cloud(const compile::CompiledAsset& asset,
                                                        bool force);

// Evaluates the asset afresh (through its own connection), writes the evaluation cache when a
// directory is given and links the new evaluation to the execution. Failures are warnings. A
// stop request of `options` (the caller's Ctrl-C) ends it without a word: not started once
// requested, and a stopped evaluation writes nothing.
void re_evaluate_and_link(const duration::Duration& default_timeout,
                          const compile::CompiledAsset& asset, std::string_view execution_id,
                          log::LogStore* log_store,
                          const std::optional<std::filesystem::path>& cache_dir,
                          const evaluate::EvalOptions& options = {});

// The steps in their fixed order. `requested` none means every stage and a re-evaluation
// afterwards (any list, even of all three stages, skips it). A failing stage is no error: the
// run is recorded, linked, re-evaluated and inspected as a success would be. A step error ends
// the workflow before anything is recorded; a failed log write fails it with Log although the
// stages ran. `evaluation` is how the re-evaluation may be stopped (re_evaluate_and_link); the
// steps heed only `options`.
base::Result<SyncExecutionResult, SyncError> run_sync_workflow(
    const duration::Duration& default_timeout, const compile::CompiledAsset& asset,
    const std::optional<std::vector<Stage>>& requested,
    const std::optional<std::string>& evaluation_id, log::LogStore* log_store,
    const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& inspection_dir, bool force,
    const command::StepOptions& options = {}, const evaluate::EvalOptions& evaluation = {});

}  // namespace vrel::runtime::sync
