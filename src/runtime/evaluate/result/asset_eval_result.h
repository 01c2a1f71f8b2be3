// The records in which an evaluation's outcome travels: ConditionStatus, ConditionResult and
// AssetEvalResult. Plain values, copied freely; their JSON text is also a storage format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/result.h"

namespace vrel::runtime::evaluate::result {

struct ConditionStatus {
  enum class State { kReady, kDrifted };

  State state = State::kReady;
  // Why the condition does not hold; empty for Ready.
  std::string reason;

  static ConditionStatus ready() { return {}; }
  static ConditionStatus drifted(std::string why) { return {State::kDrifted, std::move(why)}; }
  bool is_ready() const { return state == State::kReady; }

  friend bool operator==(const ConditionStatus&, const ConditionStatus&) = default;
};

struct ConditionResult {
  std::string condition_name;
  // "Freshness", "SQL" or "Command", kept as free text so readers accept any type.
  std::string condition_type;
  ConditionStatus status;

  friend bool operator==(const ConditionResult&, const ConditionResult&) = default;
};

struct AssetEvalResult {
  std::string asset_name;
  bool ready = true;
  std::vector<ConditionResult> conditions;
  std::optional<std::string> evaluation_id;

  // Derives `ready` from the conditions: true exactly when every one is Ready.
  static AssetEvalResult from_conditions(std::string asset_name,
                                         std::vector<ConditionResult> conditions);

  friend bool operator==(const AssetEvalResult&, const AssetEvalResult&) = default;
};

// Declared member order; `evaluationId` left out when absent. Dump with base::json's writers:
// dump_state for the cache files, dump_compact for returned text.
nlohmann::ordered_json to_json(const ConditionStatus& status);
nlohmann::ordered_json to_json(const ConditionResult& result);
nlohmann::ordered_json to_json(const AssetEvalResult& result);

// The same members as a generic value, whose objects write with sorted keys.
nlohmann::json to_value(const AssetEvalResult& result);

// Strict readers: members in any order, unknown members skipped, repeated keys refused, the
// positional array form accepted. Usable as fields of other records.
base::Result<ConditionStatus, base::json::JsonError> json_read(base::json::Tag<ConditionStatus>,
                                                               const base::json::Value& v);
base::Result<ConditionResult, base::json::JsonError> json_read(base::json::Tag<ConditionResult>,
                                                               const base::json::Value& v);
base::Result<AssetEvalResult, base::json::JsonError> json_read(base::json::Tag<AssetEvalResult>,
                                                               const base::json::Value& v);

base::Result<AssetEvalResult, base::json::JsonError> read_asset_eval_result(std::string_view text);
base::Result<ConditionResult, base::json::JsonError> read_condition_result(std::string_view text);

}  // namespace vrel::runtime::evaluate::result
