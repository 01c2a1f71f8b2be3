#include "runtime/compile/origin_steps.h"

#include <algorithm>

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources) {
  const bool has_origin =
      std::any_of(resources.begin(), resources.end(), [](const kind::VrelKind& resource) {
        return std::holds_alternative<kind::OriginSpec>(resource.spec);
      });
  if (has_origin) {
    return Err{
        CompileError(OriginExpansion{"dbt origin expansion is not available in this build"})};
  }
  return resources;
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
