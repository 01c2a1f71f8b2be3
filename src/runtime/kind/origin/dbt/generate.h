// The resources one dbt Origin contributes, made from its manifest: an Asset per source and per
// model, a Conditions resource of `dbt test` commands for every asset that has generic tests, and
// the Syncs they use. Pure functions of their inputs; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/document.h"
#include "runtime/kind/origin/dbt/manifest.h"

namespace vrel::runtime::kind::origin::dbt {

// The Sync that every source asset uses: a command that does nothing, since a source is built
// outside the project.
inline constexpr std::string_view kSkipSyncName = "vrel-skip-sync";

// How dbt is told where the project's profile is; each part is passed only when present (an
// empty profile is present).
struct DbtSettings {
  std::optional<std::string> profiles_dir;
  std::optional<std::string> profile;
  std::optional<std::string> target;
};

// What every Asset of one Origin shares.
struct AssetContext {
  std::string connection;
  // "--project-dir" and the rest, appended to every dbt command of the Origin.
  std::vector<std::string> dbt_args;
  bool auto_sync = true;
};

// One Asset to make.
struct DbtAssetParams {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> upstreams;
  std::optional<std::string> model_name;
  // The Sync of the asset's onDrift entry, used only when it has test conditions.
  DefaultSync sync;
  // The tests attached to the asset, in the order their conditions take.
  std::vector<const DbtNode*> tests;
};

// The name of the Asset an Origin makes of a source ("origin.source_name.name") and of a model
// ("origin.name"); mesh linking finds the generated assets by these names.
std::string source_asset_name(std::string_view origin_name, const DbtSource& source);
std::string model_asset_name(std::string_view origin_name, const DbtNode& model);

// "--project-dir" and the project, then "--profiles-dir", "--profile" and "--target" with their
// values where the settings hold them.
std::vector<std::string> common_dbt_args(const OriginSpec::Dbt& origin,
                                         const DbtSettings& settings);

// Appends the asset's Conditions resource (when it has a generic test) and then the Asset. Each
// test is one condition however often it is listed; tests of one name with different unique_ids
// get "dbt-test-{name}-{first 8 hex digits of the SHA-256 of the unique_id}" each.
void build_asset_with_conditions(DbtAssetParams params, const AssetContext& context,
                                 std::vector<VrelKind>& out);

// Source resources (Conditions before each Asset) in name order, the skip Sync when a source has
// a test, the run Sync unless the Origin names a `defaultSync`, then the model resources by model
// name. The versions of a model (one name, several unique_ids) make one asset with the union of
// their upstreams, tags and tests. Where dbt's maps leave an order open (tests of one asset,
// versions of one model, which of several sources of one asset name gives its tags), the
// smallest `unique_id` comes first.
std::vector<VrelKind> manifest_to_resources(const DbtManifest& manifest, const OriginSpec& origin,
                                            std::string_view origin_name,
                                            const DbtSettings& settings);

}  // namespace vrel::runtime::kind::origin::dbt
