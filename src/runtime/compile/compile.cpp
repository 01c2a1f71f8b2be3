#include "runtime/compile/compile.h"

#include <set>
#include <string>
#include <variant>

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
  std::set<std::string> written_assets;
  for (const kind::VrelKind& resource : resources) {
    if (std::holds_alternative<kind::AssetSpec>(resource.spec)) {
      written_assets.insert(resource.metadata.name);
    }
  }
  resources = VREL_TRY(expand_origins(std::move(resources), stop));
  // The assets the Origins made from models: dbt Cloud jobs select them by model name.
  DbtModelAssets dbt_model_assets;
  for (const kind::VrelKind& resource : resources) {
    const auto* asset = std::get_if<kind::AssetSpec>(&resource.spec);
    if (asset != nullptr && asset->model_name && !written_assets.contains(resource.metadata.name)) {
      dbt_model_assets.insert(resource.metadata.name);
    }
  }
  if (export_config) {
    for (kind::VrelKind& generated : generate_export_resources(*export_config)) {
      resources.push_back(std::move(generated));
    }
  }
  CompileOutput output = VREL_TRY(resolve(std::move(resources)));
  // Only the first credentials file met in asset order is used for the whole compile.
  if (const std::string* credentials = find_dbt_cloud_credentials(output.assets)) {
    VREL_TRY_VOID(
        attach_dbt_cloud_job_ids(output.assets, *credentials, dbt_model_assets, std::move(stop)));
  }
  VREL_TRY_VOID(write_output(output, target_dir));
  return output;
}

}  // namespace vrel::runtime::compile
