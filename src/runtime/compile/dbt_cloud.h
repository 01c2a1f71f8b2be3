// The compile step that records on each resolved asset the dbt Cloud jobs that build it. Runs on
// the calling thread; the one request it makes is bounded by the client's time limits and the
// caller's stop token.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/document.h"
#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

namespace vrel::runtime::compile {

// The credentials file of the first asset, in resolution order, whose dbt connection has one,
// or nullptr. Only that file is used for the whole compile.
const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets);

// True when the two credentials file names (as connections write them) name one file: equal once
// the tilde is expanded as the client expands it and the path is made absolute, or one file on
// disk. Ids read with one file belong to that file's dbt Cloud account.
bool same_credentials_file(std::string_view a, std::string_view b);

// The assets that dbt Origins generated from models ("<origin>.<model>"), each with the
// credentials file of its Origin's connection (none when that connection has no dbt Cloud block
// or is no dbt Connection): jobs of that account are the ones that build the Origin's models.
using DbtModelAssets = std::map<std::string, std::optional<std::string>, std::less<>>;

// Asset definitions per name in the resource files, counted before Origin expansion.
using AssetDefinitionCounts = std::map<std::string, std::size_t, std::less<>>;
AssetDefinitionCounts count_asset_definitions(const std::vector<kind::VrelKind>& loaded);

// The generated model assets of `expanded` (the resource list after Origin expansion): the Asset
// definitions of a name beyond the `written` ones (the generated ones follow the files') that name
// a model. Their connection is their Origin's, looked up among the list's Connections. Warns for
// each such asset whose own definition in the files has no `modelName`: resolution keeps that
// definition, and with it the asset name as the model name, which no user means.
DbtModelAssets find_dbt_model_assets(const std::vector<kind::VrelKind>& expanded,
                                     const AssetDefinitionCounts& written);

// Sets `dbt_cloud_job_ids` of every asset that a key of `mapping` selects, replacing what it
// had; other assets keep theirs. Ids reach only assets whose own connection names the
// credentials file they were read with (`credentials_file`): the running-jobs guard of a sync
// checks them with that connection's file, and refuses an asset with ids but no file. Such an
// asset is selected by its own name. An asset named in `dbt_model_assets` whose Origin's
// connection names that file too, and whose `modelName` is set (generated, or kept from the
// user's own definition of the generated asset), is also selected by that model name and by that
// name followed by ".v" and a version number (it stands for every version of its model): job
// steps select models as dbt knows them. It gets the ids of all keys that select it.
void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const kind::origin::dbt::cloud::ModelJobMapping& mapping,
                             std::string_view credentials_file,
                             const DbtModelAssets& dbt_model_assets = {});

// Fetches the jobs readable with `credentials_file` and applies their mapping; a dbt Cloud
// failure is DbtCloudApi with the client's text, marked by_stop() when `stop` ended the request.
base::Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                          const std::string& credentials_file,
                                                          const DbtModelAssets& dbt_model_assets,
                                                          std::stop_token stop = {});

}  // namespace vrel::runtime::compile
