/*
 * Previews a sync from choose_stages and stage_step, the same pair run_sync_stages uses, taking
 * each step's args as they stand, and turns the preview into JSON.
 */
#include "runtime/sync/dry_run.h"

#include "runtime/sync/stage.h"

namespace vrel::runtime::sync {

DryRunSyncResult dry_run_sync(std::string_view asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<result::Stage>>& requested) {
  DryRunSyncResult preview;
  preview.asset_name = std::string(asset_name);
  for (result::Stage stage : choose_stages(spec, requested)) {
    preview.stages.push_back(DryRunStage{stage, stage_step(spec, stage).args});
  }
  return preview;
}

nlohmann::ordered_json to_json(const DryRunStage& stage) {
  // The order of these keys is the order ordered_json writes them in.
  return {{"stage", result::stage_text(stage.stage)}, {"args", stage.args}};
}

nlohmann::ordered_json to_json(const DryRunSyncResult& result) {
  nlohmann::ordered_json stages = nlohmann::ordered_json::array();
  for (const DryRunStage& stage : result.stages) stages.push_back(to_json(stage));
  return {{"assetName", result.asset_name},
          {"syncType", result::sync_type_text(result.sync_type)},
          {"stages", std::move(stages)}};
}

// Same keys as to_json, but in a plain json object, so this order is not kept when it is written.
nlohmann::json to_value(const DryRunStage& stage) {
  return {{"stage", result::stage_text(stage.stage)}, {"args", stage.args}};
}

}  // namespace vrel::runtime::sync
