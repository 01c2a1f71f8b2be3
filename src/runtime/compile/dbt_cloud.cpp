#include "runtime/compile/dbt_cloud.h"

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

void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const cloud::ModelJobMapping& mapping) {
  if (mapping.empty()) return;
  for (ResolvedAsset& asset : assets) {
    // Generated assets are named origin.model, so only steps that select that whole dotted
    // name reach them.
    auto found = mapping.find(asset.name());
    if (found != mapping.end()) asset.dbt_cloud_job_ids = found->second;
  }
}

Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                    const std::string& credentials_file,
                                                    std::stop_token stop) {
  cloud::CallOptions call;
  call.stop = std::move(stop);
  auto mapping = cloud::fetch_job_model_mapping(credentials_file, call);
  if (!mapping.ok()) return Err{CompileError(DbtCloudApi{mapping.error().to_string()})};
  apply_cloud_job_mapping(assets, *mapping);
  return {};
}

}  // namespace vrel::runtime::compile
