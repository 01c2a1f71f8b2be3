#include "runtime/compile/compile.h"

#include <string>

#include "runtime/compile/categorize.h"
#include "runtime/compile/dbt_cloud.h"
#include "runtime/compile/export_resources.h"
#include "runtime/compile/load.h"
#include "runtime/compile/origin_steps.h"
#include "runtime/compile/output.h"

namespace vrel::runtime::compile {

base::Result<CompileOutput, CompileError> compile(
    const std::filesystem::path& resources_dir, const std::filesystem::path& target_dir,
    const std::optional<config::ExportConfig>& export_config, std::stop_token stop) {
  std::vector<kind::VrelKind> resources = VREL_TRY(load_resources(resources_dir));
  const AssetDefinitionCounts written_assets = count_asset_definitions(resources);
  resources = VREL_TRY(expand_origins(std::move(resources), stop));
  // The assets the Origins made from models: dbt Cloud jobs select them by model name.
  const DbtModelAssets dbt_model_assets = find_dbt_model_assets(resources, written_assets);
  if (export_config) {
    for (kind::VrelKind& generated : generate_export_resources(*export_config)) {
      resources.push_back(std::move(generated));
    }
  }
  CompileOutput output = VREL_TRY(resolve(std::move(resources)));
  // Only the first credentials file met in asset order is used for the whole compile.
  if (const std::string* credentials = find_dbt_cloud_credentials(output.assets)) {
    VREL_TRY_VOID(attach_dbt_cloud_job_ids(output.assets, *credentials, dbt_model_assets, stop));
  }
  VREL_TRY_VOID(write_output(output, target_dir, std::move(stop)));
  return output;
}

}  // namespace vrel::runtime::compile
