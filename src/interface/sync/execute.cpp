#include "interface/sync/execute.h"

#include "interface/sync/sync_lock.h"

#include <memory>
#include <utility>

#include "base/json/document.h"
#include "base/json/write.h"
#include "base/uuid.h"
#include "runtime/compile/output.h"
#include "runtime/config/load_config.h"
#include "runtime/kind/metadata.h"
#include "runtime/storage/held_lock.h"
#include "runtime/sync/stage.h"
#include "runtime/sync/workflow.h"

namespace vrel::interface::sync {
namespace {

namespace rt = runtime;

constexpr std::string_view kLogTarget = "vrel_core::interface::sync";

SyncError lock_storage_error(const rt::storage::StorageError& error) {
  return SyncError::make(SyncError::Kind::kLockStorage, error.to_string());
}

}  // namespace

base::Result<std::optional<rt::log::LogStore>, rt::log::LogError> open_log_store(
    const std::optional<std::filesystem::path>& db_path,
    const std::optional<std::filesystem::path>& logs_dir, std::stop_token stop) {
  if (!db_path || !logs_dir) return std::optional<rt::log::LogStore>();
  return std::optional<rt::log::LogStore>(VREL_TRY(
      rt::log::LogStore::open(*db_path, *logs_dir, base::system_clock(), std::move(stop))));
}

base::Result<void, SyncError> check_sync_type(std::string_view sync_type) {
  if (sync_type == rt::sync::result::sync_type_text(rt::sync::result::SyncType::kSync)) return {};
  return base::Err{SyncError::make(SyncError::Kind::kInvalidSyncType, std::string(sync_type))};
}

std::string serialize(rt::sync::result::SyncExecutionResult&& result) {
  // Consumes the result: a step's output is then held once in the record and once in the text
  // at most, not again in a JSON value.
  return rt::sync::result::to_compact_json(std::move(result));
}

std::string serialize(const rt::sync::DryRunSyncResult& result) {
  return base::json::dump_compact(rt::sync::to_json(result));
}

base::Result<std::string, SyncError> sync_from_compiled(const SyncFromCompiledRequest& request) {
  auto asset = rt::compile::read_compiled_asset(request.asset_yaml);
  if (!asset.ok()) {
    return base::Err{
        SyncError::make(SyncError::Kind::kParseCompiledAsset, asset.error().to_string())};
  }
  // The asset name becomes lock, cache and log file names: a proposal is text from outside and
  // gets the rule every compiled name passed.
  if (auto valid = rt::kind::validate_metadata_name("Asset", asset->name()); !valid.ok()) {
    return base::Err{
        SyncError::make(SyncError::Kind::kParseCompiledAsset, valid.error().to_string())};
  }
  VREL_TRY_VOID(check_sync_type(request.sync_type));
  std::optional<std::vector<rt::sync::result::Stage>> requested;
  if (request.stages) requested = VREL_TRY(rt::sync::parse_stage_list(*request.stages));

  if (request.dry_run) {
    const rt::kind::SyncSpec spec = VREL_TRY(rt::sync::resolve_sync_spec(*asset));
    return serialize(rt::sync::dry_run_sync(asset->name(), spec, requested));
  }

  std::unique_ptr<rt::storage::HeldLock> held;
  if (request.project_dir) {
    auto built = build_sync_lock_from_project(*request.project_dir);
    if (!built.ok()) return base::Err{lock_storage_error(built.error())};
    // Bounded by the store's own limits (locally, the wait for another party busy with this lock
    // is capped at about a second), and given up at the caller's Ctrl-C; so is the release.
    auto acquired = rt::storage::acquire_held_lock(
        std::move(built->lock), asset->name(), base::generate_uuid(), built->ttl, kLogTarget,
        {request.interrupt, std::nullopt}, request.interrupt);
    if (!acquired.ok()) return base::Err{lock_storage_error(acquired.error())};
    if (!*acquired) return base::Err{SyncError::lock_not_acquired(asset->name())};
    held = std::move(*acquired);
  }
  // The stages run under the lock's lease: none outlives it, also when this call is paused.
  rt::sync::command::StepOptions options;
  if (held) options.lease = held->lease();

  auto result = [&]() -> base::Result<rt::sync::result::SyncExecutionResult, SyncError> {
    auto store = open_log_store(request.db_path, request.logs_dir);
    if (!store.ok()) {
      return base::Err{SyncError::make(SyncError::Kind::kLog, store.error().to_string())};
    }
    return rt::sync::run_sync_workflow(request.default_timeout, *asset, requested,
                                       request.evaluation_id, *store ? &**store : nullptr,
                                       request.cache_dir, request.vrel_dir, request.force, options,
                                       {request.interrupt, nullptr});
  }();
  held.reset();  // released as soon as the workflow has ended, whatever its outcome
  if (!result.ok()) return base::Err{std::move(result).error()};
  return serialize(std::move(*result));
}

base::Result<std::string, ProposalError> execute_sync_proposal(
    std::string_view proposal_json, std::string_view sync_type,
    const std::optional<std::string>& stages, const std::optional<std::filesystem::path>& cache_dir,
    bool force, std::stop_token interrupt) {
  auto proposal = base::json::parse_value(proposal_json);
  if (!proposal.ok()) return base::Err{ProposalError{proposal.error().to_string()}};
  const nlohmann::json& value = *proposal;
  if (!value.is_object() || !value.contains("_yaml") || !value["_yaml"].is_string()) {
    return base::Err{ProposalError{"proposal missing _yaml field"}};
  }
  SyncFromCompiledRequest request;
  request.asset_yaml = value["_yaml"].get<std::string>();
  if (auto evaluation = value.find("evaluation");
      evaluation != value.end() && evaluation->is_object()) {
    if (auto id = evaluation->find("evaluationId"); id != evaluation->end() && id->is_string()) {
      request.evaluation_id = id->get<std::string>();
    }
  }
  request.default_timeout = rt::config::resolve_default_timeout_value();
  request.sync_type = std::string(sync_type);
  request.stages = stages;
  request.cache_dir = cache_dir;
  request.project_dir = ".";
  request.force = force;
  request.interrupt = std::move(interrupt);
  auto done = sync_from_compiled(request);
  if (!done.ok()) return base::Err{ProposalError{done.error().to_string()}};
  return std::move(*done);
}

}  // namespace vrel::interface::sync
