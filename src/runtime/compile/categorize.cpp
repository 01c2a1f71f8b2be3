/*
 * Compiles parsed resources into a CompileOutput in two phases. categorize sorts resources by kind
 * into name maps, merges a repeated Asset's onDrift entries and records duplicates. resolve then
 * checks identity references, builds the identity env map, resolves each asset through
 * resolve_asset, builds the dependency graph and adds cycle errors. Errors are gathered rather
 * than stopping at the first, and collect_errors folds them into one, so a single call reports
 * every problem it finds. A categorize or graph-build failure returns at once.
 */
#include "runtime/compile/categorize.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/log.h"
#include "runtime/compile/graph.h"
#include "runtime/compile/template.h"

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

namespace {

// The collection rule as a Result: nothing collected is success.
Result<void, CompileError> report(std::vector<CompileError> errors) {
  // collect_errors yields an error only when the list is non-empty, so an empty list is success.
  if (auto error = collect_errors(std::move(errors))) return Err{std::move(*error)};
  return {};
}

void check_identity(const std::optional<std::string>& identity,
                    const std::map<std::string, kind::IdentitySpec>& identities,
                    std::vector<CompileError>& errors) {
  // An absent identity is allowed; only a named identity missing from the map is an error.
  if (identity && identities.find(*identity) == identities.end()) {
    errors.push_back(CompileError::unresolved("Identity", *identity));
  }
}

// One asset's references; its errors come back as one error by the collection rule. On success
// the metadata and `spec` section are moved into the result.
Result<ResolvedAsset, CompileError> resolve_asset(
    kind::Metadata& metadata, kind::AssetSpec& spec, const CategorizedResources& resources,
    const std::unordered_set<std::string_view>& asset_names,
    const kind::IdentityEnvMap& identity_envs) {
  std::vector<CompileError> errors;
  // Each unknown upstream is reported on its own, so three bad names give three errors.
  for (const std::string& upstream : spec.upstreams) {
    if (!asset_names.contains(upstream))
      errors.push_back(CompileError::unresolved("Asset", upstream));
  }
  ResolvedAsset asset;
  // Falls back to the asset's own name; both names feed the template expansion of conditions and
  // syncs.
  asset.model_name = spec.model_name ? *spec.model_name : metadata.name;

  // Kept apart from `errors` so that any failed entry clears all of the asset's onDrift entries,
  // while upstream and connection errors are still reported.
  std::vector<CompileError> entry_errors;
  for (const kind::OnDriftEntry& entry : spec.on_drift) {
    auto conditions = resources.conditions.find(entry.conditions);
    if (conditions == resources.conditions.end()) {
      entry_errors.push_back(CompileError::unresolved("Conditions", entry.conditions));
      // Skipping to the next entry lets every bad entry be reported in the same run.
      continue;
    }
    // Because this check passed, the find on `resources.syncs` below always finds the entry.
    if (auto sync = require_sync_ref(resources.syncs, entry.sync); !sync.ok()) {
      entry_errors.push_back(std::move(sync).error());
      continue;
    }
    ResolvedOnDriftEntry resolved;
    resolved.conditions.reserve(conditions->second.size());
    bool expanded = true;
    // The first condition that fails to expand ends the entry, so an entry yields at most one
    // expansion error.
    for (const kind::DesiredCondition& condition : conditions->second) {
      auto done =
          expand_condition_templates(condition, metadata.name, asset.model_name, entry.with);
      if (!done.ok()) {
        entry_errors.push_back(
            expansion_too_long_error("Conditions", entry.conditions, metadata.name));
        expanded = false;
        break;
      }
      resolved.conditions.push_back(std::move(done).value());
    }
    if (!expanded) continue;
    auto sync = expand_sync_templates(resources.syncs.find(entry.sync)->second, metadata.name,
                                      asset.model_name, entry.with);
    if (!sync.ok()) {
      entry_errors.push_back(expansion_too_long_error("Sync", entry.sync, metadata.name));
      continue;
    }
    resolved.conditions_ref = entry.conditions;
    resolved.sync = std::move(sync).value();
    resolved.sync_ref_name = entry.sync;
    asset.on_drift.push_back(std::move(resolved));
  }
  // Condition names must be unique across all of the asset's entries.
  std::vector<kind::DesiredCondition> all_conditions;
  // With exactly one entry, its conditions are checked in place without a copy; with none or
  // several, they are gathered here, and for none the list stays empty.
  if (asset.on_drift.size() > 1) {
    for (const ResolvedOnDriftEntry& entry : asset.on_drift) {
      all_conditions.insert(all_conditions.end(), entry.conditions.begin(), entry.conditions.end());
    }
  }
  // Runs over the entries resolved so far, even when other entries already failed.
  auto unique = kind::validate_no_duplicate_condition_names(
      asset.on_drift.size() == 1
          ? std::span<const kind::DesiredCondition>(asset.on_drift[0].conditions)
          : std::span<const kind::DesiredCondition>(all_conditions));
  if (!unique.ok()) {
    entry_errors.push_back(CompileError::parse(std::move(unique).error()));
  }
  // The entry errors become one error in `errors`, and the entries are cleared so no partly
  // resolved onDrift is kept; the identity loop below then checks nothing.
  if (auto error = collect_errors(std::move(entry_errors))) {
    errors.push_back(std::move(*error));
    asset.on_drift.clear();
  }
  // Command identities are checked on the expanded conditions, only for entries that resolved.
  for (const ResolvedOnDriftEntry& entry : asset.on_drift) {
    for (const kind::DesiredCondition& condition : entry.conditions) {
      if (const auto* command = std::get_if<kind::DesiredCondition::Command>(&condition.value)) {
        check_identity(command->identity, resources.identities, errors);
      }
    }
  }
  // The identity env map is passed so that a connection naming an identity can be resolved with
  // its environment.
  if (spec.connection) {
    auto connection =
        kind::resolve_connection_by_name(*spec.connection, resources.connections, identity_envs);
    if (connection.ok()) {
      asset.connection = std::move(connection).value();
    } else {
      errors.push_back(std::move(connection).error());
    }
  }
  // Metadata and spec are moved out only on success; a failed asset leaves them in place.
  if (auto error = collect_errors(std::move(errors))) return Err{std::move(*error)};
  asset.metadata = std::move(metadata);
  asset.spec = std::move(spec);
  return asset;
}

}  // namespace

// True only the first time a kind and name pair is seen; a repeat records a duplicate error for
// that pair, so the same name under two kinds is not a duplicate.
bool check_dup_collect(SeenSet& seen, std::vector<CompileError>& errors, std::string kind_text,
                       std::string name) {
  auto [it, inserted] = seen.emplace(std::move(kind_text), std::move(name));
  if (!inserted) errors.push_back(CompileError::duplicate(it->first, it->second));
  return inserted;
}

Result<CategorizedResources, CompileError> categorize(std::vector<kind::VrelKind> resources) {
  CategorizedResources out;
  SeenSet seen;
  std::vector<CompileError> errors;
  for (kind::VrelKind& resource : resources) {
    // Copied before the resource's metadata is moved into the asset list.
    std::string kind_text(resource.kind());
    std::string name = resource.metadata.name;
    if (auto* asset = std::get_if<kind::AssetSpec>(&resource.spec)) {
      // The first Asset definition is stored without entering `seen`. The second then inserts into
      // `seen` and is merged without error, and a third fails the check and is reported as a
      // duplicate.
      auto known = out.asset_index.find(name);
      if (known == out.asset_index.end()) {
        out.asset_index.emplace(name, out.assets.size());
        out.assets.emplace_back(std::move(resource.metadata), std::move(*asset));
      } else if (check_dup_collect(seen, errors, std::move(kind_text), std::move(name))) {
        // The second definition gives only its onDrift entries; the first keeps the rest.
        auto& stored = out.assets[known->second].second.on_drift;
        stored = kind::merge_on_drift_entries(std::move(stored), std::move(asset->on_drift));
      }
      continue;
    }
    // Origin resources are neither stored nor checked for duplicates.
    if (std::holds_alternative<kind::OriginSpec>(resource.spec)) continue;
    // For other kinds, the first definition is kept and each later one is dropped with an error;
    // `name` is copied because the visitor still needs it.
    if (!check_dup_collect(seen, errors, std::move(kind_text), name)) continue;
    // Any spec alternative not listed here is ignored by the visitor.
    std::visit(
        [&](auto& spec) {
          using Spec = std::decay_t<decltype(spec)>;
          if constexpr (std::is_same_v<Spec, kind::ConnectionSpec>) {
            out.connections.emplace(name, std::move(spec));
          } else if constexpr (std::is_same_v<Spec, kind::ConditionsSpec>) {
            out.conditions.emplace(name, std::move(spec.conditions));
          } else if constexpr (std::is_same_v<Spec, kind::SyncSpec>) {
            out.syncs.emplace(name, std::move(spec));
          } else if constexpr (std::is_same_v<Spec, kind::IdentitySpec>) {
            out.identities.emplace(name, std::move(spec));
          }
        },
        resource.spec);
  }
  if (auto error = collect_errors(std::move(errors))) return Err{std::move(*error)};
  return out;
}

void warn_unsupported_identity_connections(
    const std::map<std::string, kind::ConnectionSpec>& connections) {
  for (const auto& [name, spec] : connections) {
    // Only connections that name an identity can warrant a warning.
    if (!spec.identity()) continue;
    // A BigQuery client is built from the compiled connection, which never carries the
    // Identity's env map, so its credentials come from the key file or the default credentials
    // file; say so rather than let the user believe the Identity is in force.
    const char* message = nullptr;
    if (std::holds_alternative<kind::ConnectionSpec::DuckDb>(spec.value) ||
        std::holds_alternative<kind::ConnectionSpec::Snowflake>(spec.value)) {
      message = "identity on DuckDB/Snowflake Connection is not yet supported and will be ignored";
    } else if (std::holds_alternative<kind::ConnectionSpec::BigQuery>(spec.value)) {
      message = "identity on BigQuery Connection is not yet supported and will be ignored";
    }
    // Connection kinds other than DuckDB, Snowflake and BigQuery get no warning.
    if (message == nullptr) continue;
    base::log_warn(
        kCompileLogTarget, message,
        {base::found_field("connection", name), base::found_field("identity", *spec.identity())});
  }
}

Result<CompileOutput, CompileError> resolve(std::vector<kind::VrelKind> resources) {
  // A categorize failure returns before any reference is checked.
  CategorizedResources categorized = VREL_TRY(categorize(std::move(resources)));

  for (const auto& [name, spec] : categorized.syncs) warn_multi_asset_sync(name, spec);

  std::unordered_set<std::string_view> asset_names;
  asset_names.reserve(categorized.assets.size());
  // Views of the index's keys: they stay put while the assets' metadata is moved out below.
  for (const auto& [name, position] : categorized.asset_index) asset_names.insert(name);

  std::vector<CompileError> errors;
  for (const auto& [name, sync] : categorized.syncs) {
    // A sync can name an identity at its top level and in its run, pre and post parts; each is
    // checked.
    check_identity(sync.identity, categorized.identities, errors);
    check_identity(sync.run.identity, categorized.identities, errors);
    if (sync.pre) check_identity(sync.pre->identity, categorized.identities, errors);
    if (sync.post) check_identity(sync.post->identity, categorized.identities, errors);
  }
  for (const auto& [name, connection] : categorized.connections) {
    check_identity(connection.identity(), categorized.identities, errors);
  }
  warn_unsupported_identity_connections(categorized.connections);

  // Built from every identity, whether or not any connection uses it.
  kind::IdentityEnvMap identity_envs;
  for (const auto& [name, identity] : categorized.identities) {
    identity_envs.emplace(name, identity.env());
  }

  CompileOutput output;
  output.assets.reserve(categorized.assets.size());
  for (auto& [metadata, spec] : categorized.assets) {
    // Each asset resolves independently; a failure is collected and the other assets still go on
    // to the graph.
    auto asset = resolve_asset(metadata, spec, categorized, asset_names, identity_envs);
    if (asset.ok()) {
      output.assets.push_back(std::move(asset).value());
    } else {
      errors.push_back(std::move(asset).error());
    }
  }

  warn_asset_readiness(output.assets);
  // The graph is built from the successfully resolved assets only; a build failure returns its own
  // error, and the errors collected so far are not reported.
  output.graph = VREL_TRY(build_graph(output.assets));
  for (CompileError& cycle : collect_cycle_errors(output.graph)) errors.push_back(std::move(cycle));

  // Every collected error is reported together; the output is returned only when there are none.
  VREL_TRY_VOID(report(std::move(errors)));
  return output;
}

}  // namespace vrel::runtime::compile
