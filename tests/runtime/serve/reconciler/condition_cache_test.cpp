// Which cached condition results an evaluation may take, and how the cache is refreshed.
#include "runtime/serve/reconciler/condition_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "base/time_text/time_text.h"
#include "runtime/storage/local.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::reconciler {
namespace {
namespace VREL_UNITY_ID {

using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using std::chrono::minutes;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so only valid duration texts may be passed.
duration::Duration parse_duration(const char* text) { return *duration::Duration::parse(text); }

// A Command condition that runs `true`, with a cache time-to-live only when `ttl` is given.
kind::DesiredCondition command(const char* name, std::optional<const char*> ttl) {
  kind::DesiredCondition::Command condition;
  condition.name = name;
  condition.run = {"true"};
  if (ttl) condition.evaluate_cache_ttl = parse_duration(*ttl);
  return {condition};
}

// "orders": condition `own` has a time-to-live of 10m, `other` none of its own; both in the
// second onDrift entry too, so repeated names are covered.
compile::CompiledAsset orders(std::optional<const char*> asset_ttl) {
  compile::CompiledAsset asset;
  asset.metadata.name = "orders";
  compile::ResolvedOnDriftEntry entry;
  entry.conditions = {command("own", "10m"), command("other", std::nullopt)};
  asset.spec.on_drift = {entry};
  if (asset_ttl) asset.spec.evaluate_cache_ttl = parse_duration(*asset_ttl);
  return asset;
}

ConditionResult ready(const char* name) { return {name, "Command", ConditionStatus::ready()}; }

TEST(ConditionCacheTest, OnlyEntriesWithinTheirTimeToLiveAreTaken) {
  base::ManualClock clock;
  // Ages are measured back from the manual clock's now, so ago(-seconds(1)) is one second in the
  // future.
  auto ago = [&](std::chrono::nanoseconds age) {
    return base::time_text::format_rfc3339(clock.now() - age);
  };
  // In the third case the asset's 2m is 120 s, so `other` at 119 s is taken; in the fourth, `own`
  // keeps its 10m and expires at 11 minutes despite the asset's 1h.
  struct Case {
    const char* name;
    std::optional<const char*> asset_ttl;
    std::string own_cached_at;
    std::string other_cached_at;
    std::set<std::string> taken;
  };
  // An entry is taken only while its age is below the condition's own ttl, or the asset's when the
  // condition has none; an age equal to the ttl has expired.
  const Case cases[] = {
      {"9 minutes old under 10m is taken; no ttl at all is never taken",
       std::nullopt,
       ago(minutes(9)),
       ago(seconds(1)),
       {"own"}},
      {"exactly as old as the ttl has expired",
       std::nullopt,
       ago(minutes(10)),
       ago(seconds(0)),
       {}},
      {"the asset's ttl serves a condition without its own",
       "2m",
       ago(minutes(9)),
       ago(seconds(119)),
       {"own", "other"}},
      {"the condition's own ttl wins over the asset's",
       "1h",
       ago(minutes(11)),
       ago(minutes(59)),
       {"other"}},
      {"an unreadable time and a time from the future are ignored",
       "1h",
       "yesterday",
       ago(-seconds(1)),
       {}},
      {"an entry of the distant past has expired",
       "1h",
       "1700-01-01T00:00:00+00:00",
       ago(minutes(1)),
       {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Each case gets a fresh directory, so no entry from an earlier case is seen.
    storage::LocalConditionCache cache(dir.path());
    ASSERT_TRUE(cache.write_condition("orders", "own", {ready("own"), c.own_cached_at}).ok());
    ASSERT_TRUE(cache.write_condition("orders", "other", {ready("other"), c.other_cached_at}).ok());
    auto taken = resolve_cached_conditions(orders(c.asset_ttl), cache, clock);
    std::set<std::string> names;
    for (const auto& [name, result] : taken) {
      // A taken entry's result must come back exactly as it was stored.
      EXPECT_EQ(result, ready(name.c_str()));
      names.insert(name);
    }
    EXPECT_EQ(names, c.taken);
  }
}

TEST(ConditionCacheTest, AnEmptyOrUnreadableCacheGivesNothing) {
  base::ManualClock clock;
  testing::TempDir dir;
  storage::LocalConditionCache cache(dir.path());
  EXPECT_TRUE(resolve_cached_conditions(orders("1h"), cache, clock).empty());
  // A file where the asset's cache directory belongs makes the read fail; the resolver gives no
  // entries instead of an error.
  testing::write_file(dir / "orders", "a file where the asset's directory belongs");
  EXPECT_TRUE(resolve_cached_conditions(orders("1h"), cache, clock).empty());
}

TEST(ConditionCacheTest, EveryConditionIsRewrittenWithTheNewTimeAndOthersStay) {
  base::ManualClock clock;
  testing::TempDir dir;
  storage::LocalConditionCache cache(dir.path());
  // `retired` is not a condition of the asset; the update must leave it with its old time.
  ASSERT_TRUE(cache.write_condition("orders", "retired", {ready("retired"), "t"}).ok());
  auto result = evaluate::AssetEvalResult::from_conditions(
      "orders", {ready("own"), {"other", "Command", ConditionStatus::drifted("no")}});
  // Both results are written with the clock's current time, the drifted `other` as well as the
  // ready `own`.
  update_condition_cache(orders(std::nullopt), result, cache, clock);

  auto stored = cache.read("orders");
  ASSERT_TRUE(stored.ok() && *stored);
  const std::string now = base::time_text::format_rfc3339(clock.now());
  EXPECT_EQ(**stored, (storage::ConditionCacheMap{
                          {"other", {result.conditions[1], now}},
                          {"own", {ready("own"), now}},
                          {"retired", {ready("retired"), "t"}},
                      }));

  auto& capture = testing::LogCapture::installed();
  capture.take();
  testing::TempDir broken;
  testing::write_file(broken / "orders", "not a directory");
  storage::LocalConditionCache unwritable(broken.path());
  // The write fails because a file sits where the asset's directory should be; the failure shows
  // up as one warning line naming the asset and the I/O error.
  update_condition_cache(orders(std::nullopt), result, unwritable, clock);
  auto warnings = testing::take_warning_lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("vrel_core::runtime::serve::reconciler failed to write "
                              "condition cache asset=orders error=I/O error: "))
      << warnings[0];
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::reconciler
