// The human-readable text of sync inspection records, rendered from the JSON array that
// list_inspections returns: per record a heading, a table of comparisons and the jobs it ran.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "interface/format/format_error.h"

namespace vrel::interface::format {

// A before or after value: null as "-", strings bare, arrays and objects as compact JSON, except
// that an object with a string `state` shows "state (reason)", or the state alone when it has no
// non-empty string `reason`.
std::string value_to_cell(const nlohmann::json& value);

// "No inspections found." (no line feed) for an empty array. A text that is not an array of
// inspection records fails with the record reader's message, unprefixed.
base::Result<std::string, FormatError> inspect_to_text(std::string_view json_text);

}  // namespace vrel::interface::format
