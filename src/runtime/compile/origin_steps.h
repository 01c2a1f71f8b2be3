// The compile step that expands dbt Origins into resources: each Origin's manifest becomes
// Assets, Conditions and Syncs, and sources are linked to models across Origins.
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

}  // namespace vrel::runtime::compile
