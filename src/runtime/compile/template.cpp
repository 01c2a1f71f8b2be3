/*
 * Fills the placeholders of Sync steps and Condition commands for one asset, and checks and warns
 * about Syncs and assets during a compile. expand_template_string does the filling: it replaces
 * `{{ asset.name }}`, then `{{ asset.modelName }}`, then each `{{ sync.<key> }}` from the with
 * map, one replace_all pass per placeholder. expand_step, expand_sync_templates and
 * expand_condition_templates copy their input and run this over every argument, stopping at the
 * first ExpansionTooLong. expansion_too_long_error turns that failure into a Parse error. The
 * other functions check that a Sync reference exists, and log warnings for Syncs that may update
 * several models and for assets that never re-evaluate.
 */
#include "runtime/compile/template.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

namespace {

// One left-to-right pass; text inserted here is not scanned again by this pass. The output's
// size is known before it is built, so a text that would grow past the limit is never made.
Result<void, ExpansionTooLong> replace_all(std::string& text, std::string_view from,
                                           std::string_view to) {
  // With no match, the text is returned untouched and nothing is allocated.
  size_t pos = text.find(from);
  if (pos == std::string::npos) return {};
  size_t count = 0;
  // Counts non-overlapping matches, stepping past each one just as the building loop below does:
  // "aaaa" holds "aa" twice.
  for (size_t at = pos; at != std::string::npos; at = text.find(from, at + from.size())) ++count;
  // Only growing replacements are checked. The growth per match must fit in the room left under
  // the limit, divided by count, so no product can overflow. A text already at or past the limit
  // leaves no room. Example: 3 matches growing 5 bytes each pass only when room / 3 >= 5.
  if (to.size() > from.size() &&
      (to.size() - from.size()) >
          (kMaxExpandedText - std::min(text.size(), kMaxExpandedText)) / count) {
    return Err{ExpansionTooLong{}};
  }
  std::string out;
  // The exact final size is text minus count·from plus count·to. min keeps the subtraction from
  // wrapping.
  out.reserve(text.size() + count * to.size() - std::min(text.size(), count * from.size()));
  size_t begin = 0;
  while (pos != std::string::npos) {
    // Copies the text up to this match, then writes the replacement in its place.
    out.append(text, begin, pos - begin);
    out.append(to);
    begin = pos + from.size();
    pos = text.find(from, begin);
  }
  // Copies the tail after the last match.
  out.append(text, begin, std::string::npos);
  text = std::move(out);
  return {};
}

// Stops at the first failure, leaving earlier arguments already expanded; the callers pass copies
// they then drop.
Result<void, ExpansionTooLong> expand_args(std::vector<std::string>& args,
                                           std::string_view asset_name, std::string_view model_name,
                                           const WithMap& with) {
  for (std::string& arg : args) {
    arg = VREL_TRY(expand_template_string(arg, asset_name, model_name, with));
  }
  return {};
}

}  // namespace

Result<std::string, ExpansionTooLong> expand_template_string(std::string_view text,
                                                             std::string_view asset_name,
                                                             std::string_view model_name,
                                                             const WithMap& with) {
  std::string out(text);
  // Most arguments hold no placeholder at all.
  if (out.find("{{ ") == std::string::npos) return out;
  // Each later pass also scans text an earlier pass inserted, so a value that holds another
  // placeholder gets filled as well.
  VREL_TRY_VOID(replace_all(out, "{{ asset.name }}", asset_name));
  VREL_TRY_VOID(replace_all(out, "{{ asset.modelName }}", model_name));
  for (const auto& [key, value] : with) {
    VREL_TRY_VOID(replace_all(out, fmt::format("{{{{ sync.{} }}}}", key), value));
  }
  return out;
}

Result<kind::SyncStep, ExpansionTooLong> expand_step(const kind::SyncStep& step,
                                                     std::string_view asset_name,
                                                     std::string_view model_name,
                                                     const WithMap& with) {
  kind::SyncStep out = step;
  VREL_TRY_VOID(expand_args(out.args, asset_name, model_name, with));
  return out;
}

Result<kind::SyncSpec, ExpansionTooLong> expand_sync_templates(const kind::SyncSpec& spec,
                                                               std::string_view asset_name,
                                                               std::string_view model_name,
                                                               const WithMap& with) {
  kind::SyncSpec out = spec;
  // Only the steps that are present are expanded; every other field keeps the value copied above.
  if (out.pre) *out.pre = VREL_TRY(expand_step(*spec.pre, asset_name, model_name, with));
  out.run = VREL_TRY(expand_step(spec.run, asset_name, model_name, with));
  if (out.post) *out.post = VREL_TRY(expand_step(*spec.post, asset_name, model_name, with));
  return out;
}

Result<kind::DesiredCondition, ExpansionTooLong> expand_condition_templates(
    const kind::DesiredCondition& condition, std::string_view asset_name,
    std::string_view model_name, const WithMap& with) {
  kind::DesiredCondition out = condition;
  // Only Command conditions carry arguments; any other condition is returned as copied.
  if (auto* command = std::get_if<kind::DesiredCondition::Command>(&out.value)) {
    VREL_TRY_VOID(expand_args(command->run, asset_name, model_name, with));
  }
  return out;
}

// Reports the resource, the asset and the byte limit as an invalid-spec Parse error.
CompileError expansion_too_long_error(std::string_view kind, std::string_view resource,
                                      std::string_view asset) {
  return CompileError::parse(kind::KindError::invalid_spec(
      std::string(kind),
      fmt::format("the templates of {} {} expand to a text longer than {} "
                  "bytes for asset {}",
                  kind, base::quote_found(resource, base::Marks::kSingle), kMaxExpandedText,
                  base::quote_found(asset, base::Marks::kSingle))));
}

// The name must match a key exactly; otherwise an Unresolved error naming the Sync is returned.
Result<void, CompileError> require_sync_ref(const SyncMap& syncs, std::string_view name) {
  if (syncs.find(std::string(name)) != syncs.end()) return {};
  return Err{CompileError::unresolved("Sync", std::string(name))};
}

// Looks for "dbt" and "build" as whole arguments in any order, so {"dbt","build","--select","x"}
// matches. Failing that, it returns the first argument that starts with "tag:".
std::optional<std::string> detect_multi_asset_step(std::span<const std::string> args) {
  auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  if (has("dbt") && has("build")) {
    return std::string("uses `dbt build` which updates multiple models in a single execution");
  }
  for (const std::string& arg : args) {
    if (arg.starts_with("tag:")) {
      return fmt::format(
          "uses tag-based selector {} which may update multiple models in a single execution",
          base::quote_found(arg, base::Marks::kSingle));
    }
  }
  return std::nullopt;
}

// Checks run, then pre, then post, and logs one warning with the first reason found.
void warn_multi_asset_sync(std::string_view name, const kind::SyncSpec& spec) {
  std::optional<std::string> reason = detect_multi_asset_step(spec.run.args);
  if (!reason && spec.pre) reason = detect_multi_asset_step(spec.pre->args);
  if (!reason && spec.post) reason = detect_multi_asset_step(spec.post->args);
  if (!reason) return;
  base::log_warn(kCompileLogTarget,
                 fmt::format("Sync {} {}: this conflicts with Vrel's per-Asset reconciliation "
                             "loop",
                             base::quote_found(name, base::Marks::kSingle), *reason),
                 {base::found_field("sync", name)});
}

// An asset with no onDrift gets one warning and is skipped. One with upstreams is triggered by
// them. Otherwise at least one condition needs an interval.
void warn_asset_readiness(std::span<const ResolvedAsset> assets) {
  for (const ResolvedAsset& asset : assets) {
    if (asset.spec.on_drift.empty()) {
      base::log_warn(kCompileLogTarget,
                     fmt::format("Asset {} has no onDrift entries: it will always be considered "
                                 "Ready",
                                 base::quote_found(asset.name(), base::Marks::kSingle)),
                     {base::found_field("asset", asset.name())});
      continue;
    }
    if (!asset.spec.upstreams.empty()) continue;
    bool triggered = false;
    for (const ResolvedOnDriftEntry& entry : asset.on_drift) {
      for (const kind::DesiredCondition& condition : entry.conditions) {
        // Freshness always carries an interval; SQL and Command only when one is set.
        if (condition.interval() != nullptr) triggered = true;
      }
    }
    if (!triggered) {
      base::log_warn(kCompileLogTarget,
                     fmt::format("Asset {} has no evaluation triggers (no interval, no "
                                 "upstreams): after initial evaluation in serve, its state will "
                                 "not change",
                                 base::quote_found(asset.name(), base::Marks::kSingle)),
                     {base::found_field("asset", asset.name())});
    }
  }
}

}  // namespace vrel::runtime::compile
