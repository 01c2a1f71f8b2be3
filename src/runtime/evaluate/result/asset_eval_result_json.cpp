/*
 * Writes the evaluation records as JSON and reads them back through base::json's declarative
 * specs. The writers build ordered objects by hand with camelCase keys. The readers use record
 * specs for ConditionResult and AssetEvalResult, and a tagged spec for ConditionStatus whose
 * "state" member chooses between an empty ready form and a drifted form that carries a reason.
 * Writers and specs must agree on key names and tag values for cache files to read back.
 */
#include "base/json/read.h"
#include "runtime/evaluate/result/asset_eval_result.h"

namespace vrel::runtime::evaluate::result {
namespace {

namespace json = base::json;

// Ready carries nothing beyond its tag, so its form has no members.
struct ReadyForm {};
struct DriftedForm {
  std::string reason;
};

constexpr auto json_record(json::Tag<DriftedForm>) {
  return json::record<DriftedForm>("struct variant ConditionStatus::Drifted",
                                   json::field("reason", &DriftedForm::reason));
}

// What the tagged reader builds before it becomes a ConditionStatus.
struct StatusForm {
  // Converting constructors let the tagged reader turn whichever variant the "state" tag selected
  // into a StatusForm; the ready form leaves status at its default, Ready.
  StatusForm(ReadyForm) {}
  StatusForm(DriftedForm drifted) : status(ConditionStatus::drifted(std::move(drifted.reason))) {}
  ConditionStatus status;
};

// The tag values "ready" and "drifted" must match what to_json(ConditionStatus) writes.
constexpr auto kStatusSpec = json::tagged<StatusForm>("internally tagged enum ConditionStatus",
                                                      "state", json::variant<ReadyForm>("ready"),
                                                      json::variant<DriftedForm>("drifted"));

constexpr auto kConditionSpec = json::record<ConditionResult>(
    "struct ConditionResult", json::field("conditionName", &ConditionResult::condition_name),
    json::field("conditionType", &ConditionResult::condition_type),
    json::field("status", &ConditionResult::status));

constexpr auto kAssetSpec = json::record<AssetEvalResult>(
    "struct AssetEvalResult", json::field("assetName", &AssetEvalResult::asset_name),
    json::field("ready", &AssetEvalResult::ready),
    json::field("conditions", &AssetEvalResult::conditions),
    json::field("evaluationId", &AssetEvalResult::evaluation_id));

}  // namespace

nlohmann::ordered_json to_json(const ConditionStatus& status) {
  // Only the state is written for Ready, so any reason it holds is not stored.
  if (status.is_ready()) return {{"state", "ready"}};
  return {{"state", "drifted"}, {"reason", status.reason}};
}

nlohmann::ordered_json to_json(const ConditionResult& result) {
  return {{"conditionName", result.condition_name},
          {"conditionType", result.condition_type},
          {"status", to_json(result.status)}};
}

nlohmann::ordered_json to_json(const AssetEvalResult& result) {
  nlohmann::ordered_json conditions = nlohmann::ordered_json::array();
  for (const auto& condition : result.conditions) conditions.push_back(to_json(condition));
  // Keys are listed in the struct's member order, which ordered_json preserves in the output text.
  nlohmann::ordered_json out = {
      {"assetName", result.asset_name}, {"ready", result.ready}, {"conditions", conditions}};
  // Added after the fixed members, so when present it comes last.
  if (result.evaluation_id) out["evaluationId"] = *result.evaluation_id;
  return out;
}

// Converting ordered_json to json drops insertion order, which is why objects from this value
// write with sorted keys.
nlohmann::json to_value(const AssetEvalResult& result) { return nlohmann::json(to_json(result)); }

base::Result<ConditionStatus, json::JsonError> json_read(json::Tag<ConditionStatus>,
                                                         const json::Value& v) {
  auto form = VREL_TRY(json::read_tagged(v, kStatusSpec));
  // Only the status is kept; StatusForm exists to carry the result of the tag dispatch.
  return std::move(form.status);
}

base::Result<ConditionResult, json::JsonError> json_read(json::Tag<ConditionResult>,
                                                         const json::Value& v) {
  return json::read_record(v, kConditionSpec);
}

base::Result<AssetEvalResult, json::JsonError> json_read(json::Tag<AssetEvalResult>,
                                                         const json::Value& v) {
  return json::read_record(v, kAssetSpec);
}

base::Result<AssetEvalResult, json::JsonError> read_asset_eval_result(std::string_view text) {
  return json::read_text<AssetEvalResult>(text);
}

base::Result<ConditionResult, json::JsonError> read_condition_result(std::string_view text) {
  return json::read_text<ConditionResult>(text);
}

}  // namespace vrel::runtime::evaluate::result
