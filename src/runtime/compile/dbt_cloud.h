// The compile step that records on each resolved asset the dbt Cloud jobs that build it. Runs on
// the calling thread; the one request it makes is bounded by the client's time limits and the
// caller's stop token.
#pragma once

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

// Sets `dbt_cloud_job_ids` of every asset whose name (not its model name) is a key of
// `mapping`, replacing what it had; other assets keep theirs.
void apply_cloud_job_mapping(std::vector<ResolvedAsset>& assets,
                             const kind::origin::dbt::cloud::ModelJobMapping& mapping);

// Fetches the jobs readable with `credentials_file` and applies their mapping; a dbt Cloud
// failure is DbtCloudApi with the client's text.
base::Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                          const std::string& credentials_file,
                                                          std::stop_token stop = {});

}  // namespace vrel::runtime::compile
