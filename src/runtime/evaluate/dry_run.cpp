/*
 * Builds the dry-run preview. dry_run_asset walks every onDrift entry's conditions in order and
 * turns each into a JSON object through condition_json, and to_json wraps that array with the
 * asset name. ordered_json keeps keys in insertion order, so each object lists type and name
 * first, then the type's own keys, then the shared cache and timeout keys.
 */
#include "runtime/evaluate/dry_run.h"

#include <optional>
#include <variant>

#include "base/overloaded.h"

namespace vrel::runtime::evaluate {
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json optional_text(const std::optional<T>& value) {
  // An unset optional becomes JSON null, so its key is still present in the object.
  if (!value) return nullptr;
  // Strings are copied as they are; any other type is written through its text(), as for Duration.
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->text();
  }
}

ordered_json condition_json(const kind::DesiredCondition& condition) {
  using kind::DesiredCondition;
  ordered_json out = ordered_json::object();
  out["type"] = condition.type_text();
  out["name"] = condition.name();
  // The keys every type ends with, after its own.
  auto common = [&](const auto& c) {
    out["evaluateCacheTtl"] = optional_text(c.evaluate_cache_ttl);
    if (c.timeout) out["timeout"] = c.timeout->text();
  };
  // One lambda per condition type and none for "any": a new type does not compile until its
  // preview is written here.
  std::visit(base::Overloaded{
                 [&](const DesiredCondition::Freshness& c) {
                   out["maxAge"] = c.max_age.text();
                   out["interval"] = c.interval.text();
                   out["checkAt"] = optional_text(c.check_at);
                   out["column"] = optional_text(c.column);
                   common(c);
                 },
                 [&](const DesiredCondition::Sql& c) {
                   out["query"] = c.query;
                   out["interval"] = optional_text(c.interval);
                   common(c);
                 },
                 [&](const DesiredCondition::Command& c) {
                   out["run"] = c.run;
                   out["interval"] = optional_text(c.interval);
                   out["env"] = ordered_json::object();
                   // env starts as an empty object, so a Command without variables still shows {}
                   // rather than null.
                   for (const auto& [key, value] : c.env) out["env"][key] = value;
                   common(c);
                   // identity is added after the shared keys, so when present it is the last key
                   // of the object.
                   if (c.identity) out["identity"] = *c.identity;
                 },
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
