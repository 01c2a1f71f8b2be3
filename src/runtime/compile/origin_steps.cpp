#include "runtime/compile/origin_steps.h"

#include "runtime/compile/dbt/generate.h"

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources, std::stop_token stop) {
  return dbt::generate(std::move(resources), std::move(stop));
}

const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets) {
  for (const ResolvedAsset& asset : assets) {
    if (!asset.connection) continue;
    const auto* dbt = std::get_if<kind::ResolvedConnection::Dbt>(&asset.connection->value);
    if (dbt && dbt->dbt_cloud_credentials_file) return &*dbt->dbt_cloud_credentials_file;
  }
  return nullptr;
}

Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>&,
                                                    const std::string&) {
  return Err{CompileError(DbtCloudApi{"dbt Cloud job mapping is not available in this build"})};
}

}  // namespace vrel::runtime::compile
