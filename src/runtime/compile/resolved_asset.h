// The results of resolution: one ResolvedAsset per compiled Asset with its resolved onDrift
// entries, and the CompileOutput of a whole compile. Plain values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/kind/asset.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/metadata.h"
#include "runtime/kind/resolved_connection.h"
#include "runtime/kind/sync.h"

namespace vrel::runtime::compile {

// One onDrift entry with its Conditions and Sync looked up and their templates filled for the
// asset. The same record is written into and read back from compiled asset documents.
struct ResolvedOnDriftEntry {
  std::vector<kind::DesiredCondition> conditions;
  std::string conditions_ref;
  kind::SyncSpec sync;
  std::string sync_ref_name;

  bool operator==(const ResolvedOnDriftEntry&) const = default;
};

// conditions, conditionsRef, sync, syncRefName, all always written.
void write_yaml(base::yaml::Writer& w, const ResolvedOnDriftEntry& entry);
// All four keys required; other keys skipped.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c,
                                                ResolvedOnDriftEntry& out);

struct ResolvedAsset {
  kind::Metadata metadata;
  // The asset's own `modelName`, or else its name.
  std::string model_name;
  kind::AssetSpec spec;
  std::vector<ResolvedOnDriftEntry> on_drift;
  std::optional<kind::ResolvedConnection> connection;
  // Filled by the dbt Cloud job mapping only; never empty when present.
  std::optional<std::set<int64_t>> dbt_cloud_job_ids;

  const std::string& name() const { return metadata.name; }
  bool operator==(const ResolvedAsset&) const = default;
};

struct CompileOutput {
  // In the order in which resolution first met each Asset name.
  std::vector<ResolvedAsset> assets;
  DependencyGraph graph;
};

}  // namespace vrel::runtime::compile
