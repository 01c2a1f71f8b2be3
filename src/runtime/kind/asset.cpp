/*
 * Reads an Asset spec and its onDrift entries from YAML by field name. It checks that each entry
 * names both a Conditions and a Sync, and joins a user's entries with an Origin's by each entry's
 * merge position. It also rejects a list of conditions that repeats a name. All failures are
 * InvalidSpec errors for kind "Asset".
 */
#include "runtime/kind/asset.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"
#include "runtime/duration/duration_yaml.h"

namespace vrel::runtime::kind {
namespace {

namespace yaml = base::yaml;

// Fixes the kind to "Asset" for every error made in this file.
KindError invalid_asset(std::string message) {
  return KindError::invalid_spec("Asset", std::move(message));
}

}  // namespace

base::Result<void, KindError> AssetSpec::validate() const {
  // Stops at the first bad entry. conditions is checked before sync, so an entry with both empty
  // reports conditions.
  for (const OnDriftEntry& entry : on_drift) {
    if (entry.conditions.empty()) {
      return base::Err{invalid_asset("on_drift conditions ref must not be empty")};
    }
    if (entry.sync.empty()) return base::Err{invalid_asset("on_drift sync ref must not be empty")};
  }
  return {};
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, OnDriftEntry& out) {
  // conditions and sync are required. with and mergePosition keep their defaults, an empty map and
  // beforeOrigin, when absent.
  return c.read_record("struct OnDriftEntry", [&](yaml::Fields& f) {
    f.required("conditions", out.conditions);
    f.required("sync", out.sync);
    f.field("with", out.with);
    f.field("mergePosition", out.merge_position);
  });
}

base::Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, AssetSpec& out) {
  // Every key is optional, so an empty mapping gives the defaults: autoSync true and no
  // connection.
  return c.read_record("struct AssetSpec", [&](yaml::Fields& f) {
    f.field("connection", out.connection);
    f.field("upstreams", out.upstreams);
    f.field("onDrift", out.on_drift);
    f.field("autoSync", out.auto_sync);
    f.field("evaluateCacheTtl", out.evaluate_cache_ttl);
    f.field("modelName", out.model_name);
  });
}

std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> first,
                                                 std::vector<OnDriftEntry> second) {
  std::vector<OnDriftEntry> merged;
  merged.reserve(first.size() + second.size());
  // Entries of first are moved in two passes, each taking only one position, so no entry is used
  // after being moved. Example: first [A before, B after] and second [X] give [A, X, B].
  for (OnDriftEntry& entry : first) {
    if (entry.merge_position == MergePosition::kBeforeOrigin) merged.push_back(std::move(entry));
  }
  for (OnDriftEntry& entry : second) merged.push_back(std::move(entry));
  for (OnDriftEntry& entry : first) {
    if (entry.merge_position == MergePosition::kAfterOrigin) merged.push_back(std::move(entry));
  }
  return merged;
}

base::Result<void, KindError> validate_no_duplicate_condition_names(
    std::span<const DesiredCondition> conditions) {
  // The views point into the conditions' own names, which outlive the set.
  std::set<std::string_view> seen;
  for (const DesiredCondition& condition : conditions) {
    // insert reports false for a name already present, so the name reported is that of the second
    // occurrence.
    if (!seen.insert(condition.name()).second) {
      return base::Err{
          invalid_asset(fmt::format("on_drift contains duplicate condition name {}",
                                    base::quote_found(condition.name(), base::Marks::kSingle)))};
    }
  }
  return {};
}

}  // namespace vrel::runtime::kind
