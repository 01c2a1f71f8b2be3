// The resource listing as text: one titled table per non-empty section of the JSON that
// list_resources returns, an empty line between sections. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "interface/format/format_error.h"
#include "interface/format/table.h"

namespace vrel::interface::format {

struct LsSection {
  std::string_view title;
  // The member of the listing that holds the section's rows.
  std::string_view key;
  std::span<const ColumnSpec> columns;
};

inline constexpr ColumnSpec kLsAssetColumns[] = {
    {"NAME", "name"},
    {"LABELS", "labels"},
    {"UPSTREAMS", "upstreams"},
    {"AUTO SYNC", "autoSync"},
};
inline constexpr ColumnSpec kLsNameColumns[] = {{"NAME", "name"}};
inline constexpr ColumnSpec kLsConditionsColumns[] = {
    {"NAME", "name"},
    {"CONDITIONS", "conditionNames"},
};

inline constexpr LsSection kLsSections[] = {
    {"Assets", "assets", kLsAssetColumns},
    {"Connections", "connections", kLsNameColumns},
    {"Conditions", "conditions", kLsConditionsColumns},
    {"Syncs", "syncs", kLsNameColumns},
};

// Sections whose member is missing or empty are left out. Text that is not JSON fails
// ("invalid JSON: {reader's message}"), and so does JSON of another shape: a value that is no
// object or holds none of the four sections ("expected JSON object with assets, connections,
// conditions or syncs"), and a section that is no array of objects ("{key}: " and the table's
// message).
base::Result<std::string, FormatError> ls_to_text(std::string_view json_text);

}  // namespace vrel::interface::format
