#include "runtime/compile/dbt_cloud.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "runtime/kind/origin/dbt/cloud/api.h"

namespace vrel::runtime::compile {

namespace cloud = kind::origin::dbt::cloud;
using base::Err;
using base::Result;

const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets) {
  for (const ResolvedAsset& asset : assets) {
    if (!asset.connection) continue;
    const auto* dbt = std::get_if<kind::ResolvedConnection::Dbt>(&asset.connection->value);
    if (dbt && dbt->dbt_cloud_credentials_file) return &*dbt->dbt_cloud_credentials_file;
  }
  return nullptr;
}

namespace {

// "<model>.v<digits>": how a job step selects one version of a versioned model.
bool selects_a_version_of(std::string_view key, std::string_view model) {
  if (!key.starts_with(model)) return false;
  key.remove_prefix(model.size());
  if (!key.starts_with(".v") || key.size() == 2) return false;
  return std::all_of(key.begin() + 2, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const cloud::ModelJobMapping& mapping,
                             const DbtModelAssets& dbt_model_assets) {
  if (mapping.empty()) return;
  for (ResolvedAsset& asset : assets) {
    std::optional<cloud::JobIdSet> ids;
    auto add = [&](const cloud::JobIdSet& found) {
      if (!ids) ids.emplace();
      ids->insert(found.begin(), found.end());
    };
    if (auto found = mapping.find(asset.name()); found != mapping.end()) add(found->second);
    if (dbt_model_assets.contains(asset.name()) && asset.model_name != asset.name()) {
      const std::string& model = asset.model_name;
      // Keys that start with the model name sort together from it onwards.
      for (auto it = mapping.lower_bound(model);
           it != mapping.end() && it->first.starts_with(model); ++it) {
        if (it->first == model || selects_a_version_of(it->first, model)) add(it->second);
      }
    }
    if (ids) asset.dbt_cloud_job_ids = std::move(ids);
  }
}

Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                    const std::string& credentials_file,
                                                    const DbtModelAssets& dbt_model_assets,
                                                    std::stop_token stop) {
  cloud::CallOptions call;
  call.stop = std::move(stop);
  auto mapping = cloud::fetch_job_model_mapping(credentials_file, call);
  if (!mapping.ok()) return Err{CompileError(DbtCloudApi{mapping.error().to_string()})};
  apply_cloud_job_mapping(assets, *mapping, dbt_model_assets);
  return {};
}

}  // namespace vrel::runtime::compile
