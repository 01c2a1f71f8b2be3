#include "runtime/evaluate/dry_run.h"

#include <optional>
#include <variant>

namespace vrel::runtime::evaluate {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json optional_text(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->text();
  }
}

ordered_json condition_json(const kind::DesiredCondition& condition) {
  ordered_json out = ordered_json::object();
  out["type"] = condition.type_text();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        out["name"] = c.name;
        if constexpr (std::is_same_v<C, kind::DesiredCondition::Freshness>) {
          out["maxAge"] = c.max_age.text();
          out["interval"] = c.interval.text();
          out["checkAt"] = optional_text(c.check_at);
          out["column"] = optional_text(c.column);
        } else if constexpr (std::is_same_v<C, kind::DesiredCondition::Sql>) {
          out["query"] = c.query;
          out["interval"] = optional_text(c.interval);
        } else {
          out["run"] = c.run;
          out["interval"] = optional_text(c.interval);
          out["env"] = ordered_json::object();
          for (const auto& [key, value] : c.env) out["env"][key] = value;
        }
        out["evaluateCacheTtl"] = optional_text(c.evaluate_cache_ttl);
        if (c.timeout) out["timeout"] = c.timeout->text();
        if constexpr (std::is_same_v<C, kind::DesiredCondition::Command>) {
          if (c.identity) out["identity"] = *c.identity;
        }
      },
      condition.value);
  return out;
}

}  // namespace

DryRunResult dry_run_asset(std::string_view asset_name,
                           std::span<const compile::ResolvedOnDriftEntry> on_drift) {
  DryRunResult result;
  result.asset_name = std::string(asset_name);
  for (const auto& entry : on_drift) {
    for (const auto& condition : entry.conditions) {
      result.conditions.push_back(condition_json(condition));
    }
  }
  return result;
}

ordered_json to_json(const DryRunResult& result) {
  ordered_json out = ordered_json::object();
  out["assetName"] = result.asset_name;
  out["conditions"] = result.conditions;
  return out;
}

}  // namespace vrel::runtime::evaluate
