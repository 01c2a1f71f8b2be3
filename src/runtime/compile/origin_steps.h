// The compile step that expands dbt Origins into resources. This build does not have it yet, so
// a compile that needs it fails with an error naming what is missing rather than skipping it.
#pragma once

#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

// The loaded resources followed by those generated from every dbt Origin. Without an Origin the
// list comes back unchanged.
base::Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources);

}  // namespace vrel::runtime::compile
