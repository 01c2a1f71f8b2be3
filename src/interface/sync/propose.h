// propose_sync: one proposal per selected compiled asset, telling whether it has drifted and
// which stages its sync would run, with the asset's YAML text so the proposal can be executed
// later without the target. Runs no stage and takes no lock. Blocks the calling thread; the
// assets are evaluated one after another.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/log/log_store.h"
#include "runtime/sync/dry_run.h"
#include "runtime/sync/error/sync_error.h"

namespace vrel::interface::sync {

using runtime::sync::error::SyncError;

struct SyncProposalEvaluation {
  bool ready = true;
  // Each condition result in its JSON form, in evaluation order.
  std::vector<nlohmann::json> conditions;
  // Only when the evaluation was logged.
  std::optional<std::string> evaluation_id;
};

struct SyncProposal {
  std::string asset;
  // The compiled asset's YAML text as read; written under `_yaml`.
  std::string yaml;
  runtime::sync::result::SyncType sync_type = runtime::sync::result::SyncType::kSync;
  // None when the evaluation failed (the reason is dropped).
  std::optional<SyncProposalEvaluation> evaluation;
  // None when the asset has no sync; may be empty.
  std::optional<std::vector<runtime::sync::DryRunStage>> stages;
};

// The asset's evaluation through its own connection, the evaluation cache written when a
// directory is given; none when the connection cannot be built or the evaluation fails (a
// condition stopped through `stop` fails it, and nothing of it is written).
std::optional<SyncProposalEvaluation> evaluate_for_proposal(
    const runtime::compile::CompiledAsset& asset,
    const runtime::duration::Duration& default_timeout,
    const std::optional<std::filesystem::path>& cache_dir, runtime::log::LogStore* log_store,
    std::stop_token stop = {});

// Checks in this order: the selection ("compile error: {}"; read under the target's shared lock,
// waiting for a compile that is writing the target, a stop included), the sync type (exactly
// "sync"), the log store (opened only when both `db_path` and `logs_dir` are given). Then per asset
// in selection order: parse, evaluate, preview. A stage list is parsed for every asset that has a
// sync, so a bad one fails the call only once such an asset has been evaluated. A stop request
// (the caller's Ctrl-C) kills the running condition, which then writes neither cache nor log
// rows, and fails the call before the next asset.
base::Result<std::vector<SyncProposal>, SyncError> propose_sync(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::string_view sync_type,
    const std::optional<std::string>& stages, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& db_path,
    const std::optional<std::filesystem::path>& logs_dir, std::stop_token stop = {});

// One generic object per proposal with `_yaml` added, keys sorted at every depth; "[]" when
// there is none.
std::string proposals_json(const std::vector<SyncProposal>& proposals);

}  // namespace vrel::interface::sync
