/*
 * Decides, per on_drift condition, whether a cached result is fresh enough to reuse, and rewrites
 * the asset's cache after an evaluation. Reading and writing both go through the ConditionCache
 * given. Every entry written carries one shared timestamp, and each entry's age is later measured
 * from it against the condition's time-to-live.
 */
#include "runtime/serve/reconciler/condition_cache.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/log.h"
#include "base/time_text/time_text.h"
#include "runtime/serve/reconciler/task_context.h"

namespace vrel::runtime::serve::reconciler {
namespace {

// Every alternative of the condition variant carries its own evaluate_cache_ttl, so one generic
// lambda reads it.
const std::optional<duration::Duration>& own_cache_ttl(const kind::DesiredCondition& condition) {
  return std::visit(
      [](const auto& value) -> const std::optional<duration::Duration>& {
        return value.evaluate_cache_ttl;
      },
      condition.value);
}

// 0 <= now - cached_at < ttl. An age too large for the arithmetic is older than any ttl.
bool within_ttl(base::time_text::TimePoint now, base::time_text::TimePoint cached_at,
                std::chrono::nanoseconds ttl) {
  if (cached_at > now) return false;
  std::int64_t age = 0;
  // A cached_at far in the past against a now far in the future can overflow int64 nanoseconds;
  // such an age counts as expired.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), cached_at.time_since_epoch().count(),
                             &age)) {
    return false;
  }
  // With a 60 s ttl, an age of 59 s is reused and one of exactly 60 s is not.
  return age < ttl.count();
}

}  // namespace

evaluate::CachedResults resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                  storage::ConditionCache& cache,
                                                  const base::Clock& clock) {
  evaluate::CachedResults usable;
  auto entries = cache.read(asset.name());
  // A read error and an absent cache are treated alike: every condition is evaluated afresh.
  if (!entries.ok() || !*entries) return usable;
  const base::time_text::TimePoint now = clock.now();
  for (const auto& entry : asset.spec.on_drift) {
    for (const auto& condition : entry.conditions) {
      const auto& ttl =
          own_cache_ttl(condition) ? own_cache_ttl(condition) : asset.spec.evaluate_cache_ttl;
      if (!ttl) continue;
      auto cached = (*entries)->find(condition.name());
      if (cached == (*entries)->end()) continue;
      auto cached_at = base::time_text::parse_rfc3339(cached->second.cached_at);
      if (!cached_at.ok()) continue;
      if (!within_ttl(now, *cached_at, ttl->to_nanos_saturating())) continue;
      usable.insert_or_assign(condition.name(), cached->second.result);
    }
  }
  return usable;
}

void update_condition_cache(const compile::CompiledAsset& asset,
                            const evaluate::AssetEvalResult& result, storage::ConditionCache& cache,
                            const base::Clock& clock) {
  // Read once, so all entries share one time and expire together.
  const std::string cached_at = base::time_text::format_rfc3339(clock.now());
  storage::ConditionCacheMap entries;
  for (const auto& condition : result.conditions) {
    entries.insert_or_assign(condition.condition_name,
                             storage::ConditionCacheEntry{condition, cached_at});
  }
  auto written = cache.write(asset.name(), entries);
  // A failed write is only logged; the evaluation's result stands.
  if (!written.ok()) {
    base::log_warn(
        kLogTarget, "failed to write condition cache",
        {base::found_field("asset", asset.name()), {"error", written.error().to_string()}});
  }
}

}  // namespace vrel::runtime::serve::reconciler
