/*
 * Builds, from the export configuration, the fixed resources that keep the log tables exported.
 * The first is a Conditions whose shell command checks that a dry-run export reports no rows. The
 * second is a Sync that runs the export. Then comes one Asset per log table, tying the two
 * together with that table as a parameter. The interval and timeout are the only values taken from
 * the configuration.
 */
#include "runtime/compile/export_resources.h"

#include <fmt/format.h>

#include <string>

namespace vrel::runtime::compile {

namespace {

constexpr std::string_view kDriftConditions = "vrel-export-drift";
constexpr std::string_view kExportSync = "vrel-export";
// Each entry yields one Asset named "vrel-export-" plus the table, so adding a table here adds its
// Asset.
constexpr std::string_view kLogTables[] = {"evaluate_logs", "sync_logs", "sync_evaluations"};

// Every generated resource gets the current API version and the given name; the kind follows from
// which Spec alternative is passed.
kind::VrelKind resource(std::string_view name, kind::VrelKind::Spec spec) {
  kind::VrelKind out;
  out.api_version = std::string(kind::kApiVersion);
  out.metadata.name = std::string(name);
  out.spec = std::move(spec);
  return out;
}

}  // namespace

std::vector<kind::VrelKind> generate_export_resources(const config::ExportConfig& config) {
  std::vector<kind::VrelKind> out;

  kind::DesiredCondition::Command drift;
  drift.name = "unexported-rows";
  drift.run = {"sh", "-c",
               "vrel export --select {{ sync.table }} --dry-run | jq -e '.[] | .count == 0'"};
  // Whole seconds in their canonical text, whatever the configuration wrote.
  drift.interval = duration::Duration::from_secs(config.interval.secs());
  drift.timeout = config.timeout;
  kind::ConditionsSpec conditions;
  conditions.conditions.push_back(kind::DesiredCondition{std::move(drift)});
  out.push_back(resource(kDriftConditions, std::move(conditions)));

  kind::SyncSpec sync;
  sync.run.args = {"vrel", "export", "--select", "{{ sync.table }}"};
  sync.run.timeout = config.timeout;
  out.push_back(resource(kExportSync, std::move(sync)));

  for (std::string_view table : kLogTables) {
    kind::AssetSpec asset;
    // Refers by name to the Conditions and the Sync pushed above. Both names come from the same
    // constants, so the references match the resources built here.
    asset.on_drift.push_back(kind::OnDriftEntry{std::string(kDriftConditions),
                                                std::string(kExportSync),
                                                {{"table", std::string(table)}},
                                                kind::MergePosition::kBeforeOrigin});
    out.push_back(resource(fmt::format("vrel-export-{}", table), std::move(asset)));
  }
  return out;
}

}  // namespace vrel::runtime::compile
