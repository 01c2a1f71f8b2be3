// build_graph: the dependency graph of the assets that resolved, in the sorted form that
// `graph.json` stores. Pure function; any thread.
#pragma once

#include <span>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/compile/resolved_asset.h"

namespace vrel::runtime::compile {

// One node per asset (kind "Asset", its labels) and one edge per distinct pair of an upstream and
// the asset listing it, an asset that lists itself included; an upstream listed again adds no
// edge. Never fails; the Result matches the compile's other steps.
base::Result<DependencyGraph, CompileError> build_graph(std::span<const ResolvedAsset> assets);

}  // namespace vrel::runtime::compile
