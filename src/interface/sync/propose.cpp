/*
 * Builds one sync proposal per selected compiled asset and writes the proposals as JSON.
 * propose_sync loads the selection, checks the sync type and opens the optional log store. Then,
 * for each asset, it parses the YAML, evaluates it through evaluate_for_proposal and previews its
 * stages with a dry run. proposals_json turns each proposal into a generic object through to_value
 * and adds the raw YAML. The stop token is checked between assets and passed into every
 * evaluation.
 */
#include "interface/sync/propose.h"

#include <memory>

#include "base/json/write.h"
#include "interface/sync/execute.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/sync/evaluation/evaluation.h"
#include "runtime/sync/stage.h"
#include "runtime/sync/workflow.h"

namespace vrel::interface::sync {
namespace {

namespace rt = runtime;
using rt::sync::error::SyncError;

// Absent parts are left out rather than written as null: no "evaluation" key when the evaluation
// failed, no "evaluationId" when it was not logged, no "stages" when the asset has no resolvable
// sync.
nlohmann::json to_value(const SyncProposal& proposal) {
  nlohmann::json value = nlohmann::json::object();
  value["asset"] = proposal.asset;
  value["syncType"] = rt::sync::result::sync_type_text(proposal.sync_type);
  if (proposal.evaluation) {
    nlohmann::json evaluation = nlohmann::json::object();
    evaluation["ready"] = proposal.evaluation->ready;
    evaluation["conditions"] = proposal.evaluation->conditions;
    if (proposal.evaluation->evaluation_id) {
      evaluation["evaluationId"] = *proposal.evaluation->evaluation_id;
    }
    value["evaluation"] = std::move(evaluation);
  }
  if (proposal.stages) {
    nlohmann::json stages = nlohmann::json::array();
    for (const auto& stage : *proposal.stages) stages.push_back(rt::sync::to_value(stage));
    value["stages"] = std::move(stages);
  }
  return value;
}

}  // namespace

std::optional<SyncProposalEvaluation> evaluate_for_proposal(
    const rt::compile::CompiledAsset& asset, const rt::duration::Duration& default_timeout,
    const std::optional<std::filesystem::path>& cache_dir, rt::log::LogStore* log_store,
    std::stop_token stop) {
  // Stays null for an asset without a connection, so evaluate_and_cache then receives a null
  // connection.
  std::unique_ptr<rt::kind::connection::Connection> connection;
  if (asset.connection) {
    auto made = rt::kind::connection::connect(*asset.connection, default_timeout);
    // The connect error is dropped; the proposal then carries no evaluation at all.
    if (!made.ok()) return std::nullopt;
    connection = std::move(*made);
  }
  auto evaluated = rt::sync::evaluation::evaluate_and_cache(
      asset, connection.get(), default_timeout, log_store, cache_dir, {std::move(stop), nullptr});
  if (!evaluated.ok()) return std::nullopt;
  SyncProposalEvaluation evaluation;
  evaluation.ready = evaluated->ready;
  // The conditions are taken from the JSON form of the whole evaluation result, so each entry
  // matches what the evaluation serializer writes.
  nlohmann::json value = rt::evaluate::result::to_value(*evaluated);
  for (auto& condition : value["conditions"]) evaluation.conditions.push_back(std::move(condition));
  evaluation.evaluation_id = evaluated->evaluation_id;
  return evaluation;
}

base::Result<std::vector<SyncProposal>, SyncError> propose_sync(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, std::string_view sync_type,
    const std::optional<std::string>& stages, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& db_path,
    const std::optional<std::filesystem::path>& logs_dir, std::stop_token stop) {
  auto assets = rt::compile::load_compiled_assets(target_dir, selectors, excludes, stop);
  if (!assets.ok()) {
    return base::Err{SyncError::make(SyncError::Kind::kCompile, assets.error().to_string())};
  }
  // Checked only after the selection has loaded, so a compile error is reported ahead of a bad
  // sync type.
  VREL_TRY_VOID(check_sync_type(sync_type));
  auto store = open_log_store(db_path, logs_dir, stop);
  if (!store.ok()) {
    return base::Err{SyncError::make(SyncError::Kind::kLog, store.error().to_string())};
  }
  // Resolved once and shared by every asset's evaluation and connection.
  const rt::duration::Duration default_timeout = rt::config::resolve_default_timeout_value();

  std::vector<SyncProposal> proposals;
  proposals.reserve(assets->size());
  for (auto& [name, yaml] : *assets) {
    // Checked before each asset; a stop discards the proposals built so far instead of returning a
    // partial list.
    if (stop.stop_requested()) {
      return base::Err{
          SyncError::evaluate(rt::evaluate::result::EvaluateError::stopped().to_string())};
    }
    auto asset = rt::compile::read_compiled_asset(yaml);
    if (!asset.ok()) {
      return base::Err{
          SyncError::make(SyncError::Kind::kParseCompiledAsset, asset.error().to_string())};
    }
    SyncProposal proposal;
    proposal.evaluation = evaluate_for_proposal(*asset, default_timeout, cache_dir,
                                                *store ? &**store : nullptr, stop);
    // A sync spec that fails to resolve is not an error here; the proposal keeps `stages` as none.
    if (auto spec = rt::sync::resolve_sync_spec(*asset); spec.ok()) {
      std::optional<std::vector<rt::sync::result::Stage>> requested;
      // Parsed again for every asset that has a sync, and only after that asset was evaluated; a
      // parse failure returns from propose_sync through VREL_TRY.
      if (stages) requested = VREL_TRY(rt::sync::parse_stage_list(*stages));
      proposal.stages = rt::sync::dry_run_sync(name, *spec, requested).stages;
    }
    // `name` and `yaml` are moved only here, after their last use by dry_run_sync above.
    proposal.asset = std::move(name);
    proposal.yaml = std::move(yaml);
    proposals.push_back(std::move(proposal));
  }
  return proposals;
}

std::string proposals_json(const std::vector<SyncProposal>& proposals) {
  nlohmann::json array = nlohmann::json::array();
  for (const SyncProposal& proposal : proposals) {
    nlohmann::json value = to_value(proposal);
    // Added here rather than in to_value, so only the proposal list written by this function
    // carries the YAML text.
    value["_yaml"] = proposal.yaml;
    array.push_back(std::move(value));
  }
  return base::json::dump_compact(array);
}

}  // namespace vrel::interface::sync
