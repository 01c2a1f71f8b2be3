// Mesh linking: when a model of one dbt Origin builds the warehouse relation that another Origin
// declares as a source, the source's Asset is dropped and its dependents point at the model's
// Asset, so the graph runs across projects. Pure function of its inputs; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/kind/document.h"
#include "runtime/kind/origin/dbt/manifest.h"

namespace vrel::runtime::kind::origin::dbt {

// Fails with OriginExpansion("Relation {db}.{schema}.{name} is output by models in multiple
// Origins: {origins}") when one relation is built by two models (of one Origin or several);
// otherwise removes every linked source Asset (generated or not) and rewrites upstreams in
// place. Relations compare by their Unicode lower-cased database, schema and name (alias first).
// Without a link the list comes back unchanged.
base::Result<std::vector<VrelKind>, compile::CompileError> link_sources_to_models(
    std::vector<VrelKind> resources, const std::map<std::string, DbtManifest>& manifests);

}  // namespace vrel::runtime::kind::origin::dbt
