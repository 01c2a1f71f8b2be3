// The resources that keep the log tables exported: a drift condition, an export Sync and one
// Asset per log table, appended to a compile when the workspace configures `export`. Pure.
#pragma once

#include <vector>

#include "runtime/config/vrel_config.h"
#include "runtime/kind/document.h"

namespace vrel::runtime::compile {

// The Conditions `vrel-export-drift`, the Sync `vrel-export`, then the Assets
// `vrel-export-evaluate_logs`, `vrel-export-sync_logs` and `vrel-export-sync_evaluations`.
std::vector<kind::VrelKind> generate_export_resources(const config::ExportConfig& config);

}  // namespace vrel::runtime::compile
