/*
 * Ties dbt Cloud jobs to compiled assets. Before resolution, count_asset_definitions counts the
 * Asset definitions written in files, and find_dbt_model_assets uses those counts to find the
 * asset definitions Origins generated from models, each with the credentials file its Origin
 * connection names. After resolution, find_dbt_cloud_credentials picks one file,
 * attach_dbt_cloud_job_ids fetches the job-to-model mapping with it, and apply_cloud_job_mapping
 * gives job ids to the assets whose connection reads that same file. Matching is by asset name
 * and, for generated model assets, also by model name and its versions.
 */
#include "runtime/compile/dbt_cloud.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "runtime/compile/template.h"
#include "runtime/kind/origin/dbt/cloud/api.h"
#include "runtime/kind/origin/dbt/cloud/credentials.h"
#include "runtime/kind/resolved_connection.h"

namespace vrel::runtime::compile {

namespace cloud = kind::origin::dbt::cloud;
namespace fs = std::filesystem;
using base::Err;
using base::Result;

namespace {

// The credentials file a resolved connection names, when it is a dbt connection with one.
const std::string* credentials_file_of(const kind::ResolvedConnection& connection) {
  // Non-dbt connections and dbt connections without a file give null; the pointer refers into
  // `connection` and lives only as long as it does.
  const auto* dbt = std::get_if<kind::ResolvedConnection::Dbt>(&connection.value);
  if (dbt == nullptr || !dbt->dbt_cloud_credentials_file) return nullptr;
  return &*dbt->dbt_cloud_credentials_file;
}
const std::string* credentials_file_of(const std::optional<kind::ResolvedConnection>& connection) {
  return connection ? credentials_file_of(*connection) : nullptr;
}

// "<model>.v<digits>": how a job step selects one version of a versioned model.
bool selects_a_version_of(std::string_view key, std::string_view model) {
  // For model "orders": "orders.v2" and "orders.v10" match; "orders.v" fails the size test;
  // "orders.v2a" fails the digit test; and "orders_v2" lacks ".v".
  if (!key.starts_with(model)) return false;
  key.remove_prefix(model.size());
  if (!key.starts_with(".v") || key.size() == 2) return false;
  return std::all_of(key.begin() + 2, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the client reads a file named `name`, made absolute against the working directory as the
// client's open would be.
fs::path where_read(std::string_view name) {
  std::error_code ec;
  // When making the path absolute fails, the relative path is normalized instead, so comparison
  // still has a value.
  fs::path path = fs::absolute(cloud::credentials_path(name), ec);
  if (ec) return cloud::credentials_path(name).lexically_normal();
  return path.lexically_normal();
}

}  // namespace

const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets) {
  // The first asset in list order whose dbt connection names a file decides, even when later
  // assets name other files.
  for (const ResolvedAsset& asset : assets) {
    if (const std::string* file = credentials_file_of(asset.connection)) return file;
  }
  return nullptr;
}

bool same_credentials_file(std::string_view a, std::string_view b) {
  // Tried from cheapest to dearest: equal texts, then equal normalized absolute paths, then the
  // filesystem's own identity test.
  if (a == b) return true;
  const fs::path first = where_read(a);
  const fs::path second = where_read(b);
  if (first == second) return true;
  std::error_code ec;
  // An error from equivalent, such as a file that does not exist, counts as a different file.
  return fs::equivalent(first, second, ec) && !ec;
}

AssetDefinitionCounts count_asset_definitions(const std::vector<kind::VrelKind>& loaded) {
  AssetDefinitionCounts counts;
  for (const kind::VrelKind& resource : loaded) {
    // Counted on the loaded list, before Origins add anything, so only definitions written in
    // files count.
    if (std::holds_alternative<kind::AssetSpec>(resource.spec)) ++counts[resource.metadata.name];
  }
  return counts;
}

DbtModelAssets find_dbt_model_assets(const std::vector<kind::VrelKind>& expanded,
                                     const AssetDefinitionCounts& written) {
  // The last Connection of a name wins, as in the loaded list.
  kind::ConnectionMap connections;
  for (const kind::VrelKind& resource : expanded) {
    if (const auto* spec = std::get_if<kind::ConnectionSpec>(&resource.spec)) {
      connections.insert_or_assign(resource.metadata.name, *spec);
    }
  }
  DbtModelAssets found;
  AssetDefinitionCounts seen;
  // The names whose first definition in the files has no `modelName`: resolution keeps that
  // definition, so a generated model asset of such a name loses its model name.
  std::set<std::string_view, std::less<>> written_without_model;
  for (const kind::VrelKind& resource : expanded) {
    const auto* asset = std::get_if<kind::AssetSpec>(&resource.spec);
    if (asset == nullptr) continue;
    const std::string& name = resource.metadata.name;
    // Generated resources are appended after the loaded ones, so a name's first `written`
    // definitions are the written ones. "orders" written once and generated once gives occurrence
    // 1, which is skipped, and occurrence 2, which is recorded.
    const std::size_t occurrence = ++seen[name];
    const auto in_files = written.find(name);
    if (in_files != written.end() && occurrence <= in_files->second) {
      // Only the first written definition decides, because resolution keeps that one.
      if (occurrence == 1 && !asset->model_name) written_without_model.insert(name);
      continue;
    }
    // Origins give every generated asset their connection; a model asset carries its model.
    if (!asset->model_name || !asset->connection) continue;
    // Erasing the name makes the warning appear once per name, at its first generated model asset.
    if (written_without_model.erase(name) > 0) {
      base::log_warn(
          kCompileLogTarget,
          fmt::format("Asset {0} overrides a dbt-generated asset without "
                      "modelName: its model name becomes {0} instead of {1}",
                      base::quote_found(name, base::Marks::kSingle),
                      base::quote_found(*asset->model_name, base::Marks::kSingle)),
          {base::found_field("asset", name), base::found_field("model", *asset->model_name)});
    }
    std::optional<std::string> credentials;
    // A connection that fails to resolve leaves no credentials file, but the asset is still
    // recorded as a model asset.
    if (auto origin_connection =
            kind::resolve_connection_by_name(*asset->connection, connections, {});
        origin_connection.ok()) {
      if (const std::string* file = credentials_file_of(*origin_connection)) credentials = *file;
    }
    // A later generated definition of the same name replaces the earlier one's entry.
    found.insert_or_assign(name, std::move(credentials));
  }
  return found;
}

void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const cloud::ModelJobMapping& mapping,
                             std::string_view credentials_file,
                             const DbtModelAssets& dbt_model_assets) {
  // An empty mapping leaves every asset unchanged.
  if (mapping.empty()) return;
  auto reads_the_file = [&](const std::optional<std::string>& file) {
    return file && same_credentials_file(*file, credentials_file);
  };
  for (ResolvedAsset& asset : assets) {
    const std::string* own_file = credentials_file_of(asset.connection);
    // An asset whose own connection reads another file, or none, gets no ids, even when its name
    // is in the mapping.
    if (own_file == nullptr || !same_credentials_file(*own_file, credentials_file)) continue;
    std::optional<cloud::JobIdSet> ids;
    auto add = [&](const cloud::JobIdSet& found) {
      if (!ids) ids.emplace();
      ids->insert(found.begin(), found.end());
    };
    if (auto found = mapping.find(asset.name()); found != mapping.end()) add(found->second);
    const auto generated = dbt_model_assets.find(asset.name());
    // Model-name matching applies only to generated model assets whose Origin connection reads the
    // same file and whose model name differs from the asset name.
    if (generated != dbt_model_assets.end() && reads_the_file(generated->second) &&
        asset.spec.model_name && *asset.spec.model_name != asset.name()) {
      const std::string& model = *asset.spec.model_name;
      // Keys that start with the model name sort together from it onwards.
      for (auto it = mapping.lower_bound(model);
           it != mapping.end() && it->first.starts_with(model); ++it) {
        // For model "orders", the keys "orders", "orders.v1" and "orders_daily" all start with it;
        // the first two add their jobs and the third is skipped.
        if (it->first == model || selects_a_version_of(it->first, model)) add(it->second);
      }
    }
    // An asset that matched no key keeps whatever ids it already had.
    if (ids) asset.dbt_cloud_job_ids = std::move(ids);
  }
}

Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                    const std::string& credentials_file,
                                                    const DbtModelAssets& dbt_model_assets,
                                                    std::stop_token stop) {
  cloud::CallOptions call;
  call.stop = std::move(stop);
  // The stop token travels with the request, so a stop abandons it.
  auto mapping = cloud::fetch_job_model_mapping(credentials_file, call);
  if (!mapping.ok()) {
    // The error's by_stop flag carries over, so only a stop-caused failure is marked as stopped.
    return Err{CompileError::stopped(CompileError(DbtCloudApi{mapping.error().to_string()}),
                                     mapping.error().by_stop)};
  }
  apply_cloud_job_mapping(assets, *mapping, credentials_file, dbt_model_assets);
  return {};
}

}  // namespace vrel::runtime::compile
