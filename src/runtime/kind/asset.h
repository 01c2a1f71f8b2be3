// The `spec` section of an Asset resource with its onDrift entries, the joining of a user's entries
// with an Origin's, and the per-asset test of condition names. Plain values; any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::kind {

// Where a user's onDrift entry goes relative to the entries a dbt Origin generated.
enum class MergePosition { kBeforeOrigin, kAfterOrigin };
constexpr std::array<base::yaml::EnumText<MergePosition>, 2> yaml_enum_texts(MergePosition) {
  return {{{"beforeOrigin", MergePosition::kBeforeOrigin},
           {"afterOrigin", MergePosition::kAfterOrigin}}};
}

struct OnDriftEntry {
  std::string conditions;  // a Conditions name
  std::string sync;        // a Sync name
  // Template values for the Sync's placeholders; no meaningful order.
  std::map<std::string, std::string> with;
  MergePosition merge_position = MergePosition::kBeforeOrigin;

  bool operator==(const OnDriftEntry&) const = default;
};

struct AssetSpec {
  std::optional<std::string> connection;
  std::vector<std::string> upstreams;
  std::vector<OnDriftEntry> on_drift;
  bool auto_sync = true;
  std::optional<Duration> evaluate_cache_ttl;
  std::optional<std::string> model_name;

  // Fails with InvalidSpec("Asset", ...) for the first entry with an empty Conditions or Sync
  // name. Whether the names resolve is the compiler's test.
  base::Result<void, KindError> validate() const;

  bool operator==(const AssetSpec&) const = default;
};

// Tagged mode: the `spec` of an Asset document and its onDrift entries.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, OnDriftEntry& out);
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, AssetSpec& out);

// The first list's beforeOrigin entries, then the whole second list, then the first list's
// afterOrigin entries, each in its order. The second list's positions play no part.
std::vector<OnDriftEntry> merge_on_drift_entries(std::vector<OnDriftEntry> first,
                                                 std::vector<OnDriftEntry> second);

// Fails with InvalidSpec("Asset", "on_drift contains duplicate condition name '{}'") at the first
// name seen before (exact comparison).
base::Result<void, KindError> validate_no_duplicate_condition_names(
    std::span<const DesiredCondition> conditions);

}  // namespace vrel::runtime::kind
