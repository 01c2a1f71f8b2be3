// Resolution of one compile's resources: sorting them by kind with the duplicate rules and the
// merge of a twice-defined Asset, then resolving every reference of every Asset. Works on values
// it owns for the call; any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

struct CategorizedResources {
  std::map<std::string, kind::ConnectionSpec> connections;
  std::map<std::string, std::vector<kind::DesiredCondition>> conditions;
  std::map<std::string, kind::SyncSpec> syncs;
  std::map<std::string, kind::IdentitySpec> identities;
  // Every Asset name once, in the order of its first definition.
  std::vector<std::pair<kind::Metadata, kind::AssetSpec>> assets;
  std::map<std::string, size_t, std::less<>> asset_index;
};

// (kind text, name) pairs already defined.
using SeenSet = std::set<std::pair<std::string, std::string>>;

// True when the pair is new (it is then recorded); otherwise pushes Duplicate(kind, name).
bool check_dup_collect(SeenSet& seen, std::vector<CompileError>& errors, std::string kind_text,
                       std::string name);

// Phase one: by kind, duplicates collected in resource order, a second Asset definition merged
// into the first's onDrift list. Origins are dropped (they were expanded before).
base::Result<CategorizedResources, CompileError> categorize(std::vector<kind::VrelKind> resources);

// Warns for every BigQuery, DuckDB or Snowflake Connection that names an identity.
void warn_unsupported_identity_connections(
    const std::map<std::string, kind::ConnectionSpec>& connections);

// Both phases, the warnings, the graph and its cycle check. Every reference error of every
// asset is reported, in the fixed order: Sync and Connection identities, then one error per
// failing asset, then the cycles.
base::Result<CompileOutput, CompileError> resolve(std::vector<kind::VrelKind> resources);

}  // namespace vrel::runtime::compile
