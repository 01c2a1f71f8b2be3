// Executing one accepted sync proposal: sync_from_compiled takes the asset's sync lock from the
// workspace's back-end under a holder id of its own, runs the sync workflow, releases the lock
// whatever the outcome and returns the result as JSON. Blocks the calling thread until the
// workflow ends; the lock is the only coordination with other processes and serve loops.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/config/defaults.h"
#include "runtime/duration/duration.h"
#include "runtime/log/log_store.h"
#include "runtime/sync/dry_run.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::interface::sync {

using runtime::sync::error::SyncError;

struct SyncFromCompiledRequest {
  // Of steps and conditions that set none.
  runtime::duration::Duration default_timeout =
      runtime::duration::Duration::from_secs(runtime::config::kDefaultTimeoutSeconds);
  std::string asset_yaml;
  // Must be "sync".
  std::string sync_type;
  // A comma-separated stage list; none means every stage and a re-evaluation afterwards.
  std::optional<std::string> stages;
  // The log store is opened only when both are given.
  std::optional<std::filesystem::path> db_path;
  std::optional<std::filesystem::path> logs_dir;
  std::optional<std::filesystem::path> cache_dir;
  // The state directory below whose `inspections` the inspection record goes; none: no record.
  std::optional<std::filesystem::path> vrel_dir;
  // Linked to the execution when a log store is open.
  std::optional<std::string> evaluation_id;
  // Whose `vrel.yaml` configures the sync lock; none: no lock is taken.
  std::optional<std::filesystem::path> project_dir;
  bool dry_run = false;
  // Skips the dbt Cloud running-job guard.
  bool force = false;
  // The caller's Ctrl-C. The steps do not heed it (each runs in a group of its own to its end,
  // as a sync that has started does); the lock attempt gives up and the evaluation after the
  // steps does not start, or is stopped with its conditions killed, writing nothing. The release
  // of the lock ends at it too, after one attempt of a few seconds (kInterruptedReleaseLimit).
  std::stop_token interrupt;
};

// Parse, the asset name rule (before any path is built from the name), sync type, stage list;
// a dry run previews without lock or log store. Otherwise one
// acquire with a fresh holder id (a held lock fails at once with LockNotAcquired), the log
// store, the workflow, then the release, which deletes the lock only while it still carries
// this call's holder id. Release problems are warnings; they never change the outcome.
base::Result<std::string, SyncError> sync_from_compiled(const SyncFromCompiledRequest& request);

// An open store when both paths are given, none when either is absent; its statements wait for
// another process's write until `stop` (none for a sync's rows, which are written after a Ctrl-C
// too).
base::Result<std::optional<runtime::log::LogStore>, runtime::log::LogError> open_log_store(
    const std::optional<std::filesystem::path>& db_path,
    const std::optional<std::filesystem::path>& logs_dir, std::stop_token stop = {});

// Only "sync" passes; any other text fails with kInvalidSyncType carrying it.
base::Result<void, SyncError> check_sync_type(std::string_view sync_type);

// Compact JSON in declared member order. The result is consumed: its stages' outputs are let go
// as they are written.
std::string serialize(runtime::sync::result::SyncExecutionResult&& result);
std::string serialize(const runtime::sync::DryRunSyncResult& result);

// Why execute_sync_proposal failed: the JSON reader's message, "proposal missing _yaml field",
// or the text of a SyncError.
struct ProposalError {
  std::string text;
  std::string to_string() const { return text; }
};

// The module's execute_sync_proposal: reads `_yaml` and `evaluation.evaluationId` from one
// proposal (nothing else of it), then sync_from_compiled with the current directory's lock and
// default timeout, no log store and no inspection record; `interrupt` as in the request.
base::Result<std::string, ProposalError> execute_sync_proposal(
    std::string_view proposal_json, std::string_view sync_type,
    const std::optional<std::string>& stages, const std::optional<std::filesystem::path>& cache_dir,
    bool force, std::stop_token interrupt = {});

}  // namespace vrel::interface::sync
