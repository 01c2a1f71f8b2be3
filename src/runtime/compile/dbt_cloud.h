// The compile step that records on each resolved asset the dbt Cloud jobs that build it. Runs on
// the calling thread; the one request it makes is bounded by the client's time limits and the
// caller's stop token.
#pragma once

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/origin/dbt/cloud/job_mapping.h"

namespace vrel::runtime::compile {

// The credentials file of the first asset, in resolution order, whose dbt connection has one,
// or nullptr. Only that file is used for the whole compile.
const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets);

// Names of the assets that dbt Origins generated from models ("<origin>.<model>").
using DbtModelAssets = std::set<std::string, std::less<>>;

// Sets `dbt_cloud_job_ids` of every asset that a key of `mapping` selects, replacing what it
// had; other assets keep theirs. Any asset is selected by its own name. An asset named in
// `dbt_model_assets` is also selected by its model name, and by that name followed by ".v" and
// a version number (it stands for every version of its model): job steps select models as dbt
// knows them, never by the generated dotted name. It gets the ids of all keys that select it.
void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const kind::origin::dbt::cloud::ModelJobMapping& mapping,
                             const DbtModelAssets& dbt_model_assets = {});

// Fetches the jobs readable with `credentials_file` and applies their mapping; a dbt Cloud
// failure is DbtCloudApi with the client's text.
base::Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                          const std::string& credentials_file,
                                                          const DbtModelAssets& dbt_model_assets,
                                                          std::stop_token stop = {});

}  // namespace vrel::runtime::compile
