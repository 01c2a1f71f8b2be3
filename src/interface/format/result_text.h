// The tables of evaluation results and of asset status, rendered from the JSON that
// evaluate_all and asset_status return. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "interface/format/format_error.h"
#include "interface/format/table.h"

namespace vrel::interface::format {

inline constexpr ColumnSpec kEvaluateColumns[] = {
    {"ASSET", "assetName"},
    {"READY", "ready"},
};

// Rows are the objects of the status result's `assets` array, not the result object itself.
inline constexpr ColumnSpec kStatusColumns[] = {
    {"ASSET", "asset"},
    {"READY", "evaluation.ready"},
    {"SUSPENDED", "suspended"},
};

base::Result<std::string, FormatError> format_evaluate_text(std::string_view json_text);
base::Result<std::string, FormatError> format_status_text(std::string_view json_text);

}  // namespace vrel::interface::format
