#include "base/json/read.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::result {
namespace {

namespace json = base::json;

constexpr std::pair<std::string_view, Stage> kStages[] = {
    {"pre", Stage::kPre}, {"run", Stage::kRun}, {"post", Stage::kPost}};
constexpr std::pair<std::string_view, SyncType> kSyncTypes[] = {{"sync", SyncType::kSync}};

constexpr auto kStageSpec = json::record<StageResult>(
    "struct StageResult", json::field("stage", &StageResult::stage),
    json::field("exitCode", &StageResult::exit_code),
    json::field("stdout", &StageResult::stdout_text),
    json::field("stderr", &StageResult::stderr_text),
    json::field("startedAt", &StageResult::started_at),
    json::field("finishedAt", &StageResult::finished_at), json::field("args", &StageResult::args));

constexpr auto kResultSpec = json::record<SyncExecutionResult>(
    "struct SyncExecutionResult", json::field("executionId", &SyncExecutionResult::execution_id),
    json::field("assetName", &SyncExecutionResult::asset_name),
    json::field("syncType", &SyncExecutionResult::sync_type),
    json::field("stages", &SyncExecutionResult::stages),
    json::field("success", &SyncExecutionResult::success));

}  // namespace

nlohmann::ordered_json to_json(const StageResult& stage) {
  return {{"stage", stage_text(stage.stage)},
          {"exitCode", stage.exit_code},
          {"stdout", stage.stdout_text},
          {"stderr", stage.stderr_text},
          {"startedAt", stage.started_at},
          {"finishedAt", stage.finished_at},
          {"args", stage.args}};
}

nlohmann::ordered_json to_json(const SyncExecutionResult& result) {
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const auto& stage : result.stages) stages.push_back(to_json(stage));
  return {{"executionId", result.execution_id},
          {"assetName", result.asset_name},
          {"syncType", sync_type_text(result.sync_type)},
          {"stages", stages},
          {"success", result.success}};
}

base::Result<Stage, json::JsonError> json_read(json::Tag<Stage>, const json::Value& v) {
  return json::read_enum(v, json::enumeration<Stage>("enum Stage", kStages));
}

base::Result<SyncType, json::JsonError> json_read(json::Tag<SyncType>, const json::Value& v) {
  return json::read_enum(v, json::enumeration<SyncType>("enum SyncType", kSyncTypes));
}

base::Result<StageResult, json::JsonError> json_read(json::Tag<StageResult>, const json::Value& v) {
  return json::read_record(v, kStageSpec);
}

base::Result<SyncExecutionResult, json::JsonError> json_read(json::Tag<SyncExecutionResult>,
                                                             const json::Value& v) {
  return json::read_record(v, kResultSpec);
}

base::Result<SyncExecutionResult, json::JsonError> read_sync_execution_result(
    std::string_view text) {
  return json::read_text<SyncExecutionResult>(text);
}

}  // namespace vrel::runtime::sync::result
