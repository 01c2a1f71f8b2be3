// The two compile steps that belong to dbt: expanding dbt Origins into resources, and attaching
// the ids of the dbt Cloud jobs that build each asset. This build has no dbt Cloud client yet, so
// a compile that needs one fails with an error naming what is missing rather than skipping it.
#pragma once

#include <stop_token>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

// The loaded resources followed by those generated from every dbt Origin. Without an Origin the
// list comes back unchanged. A stop request ends a running `dbt compile` and fails the step.
base::Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources, std::stop_token stop = {});

// The credentials file of the first asset whose dbt connection has one, or nullptr.
const std::string* find_dbt_cloud_credentials(const std::vector<ResolvedAsset>& assets);

// Fills `dbt_cloud_job_ids` from the dbt Cloud jobs readable with `credentials_file`.
base::Result<void, CompileError> attach_dbt_cloud_job_ids(std::vector<ResolvedAsset>& assets,
                                                          const std::string& credentials_file);

}  // namespace vrel::runtime::compile
