// The value rules for the keys of a dbt profile output: required texts, optional texts and
// whole-second timeouts. Pure functions over a loaded profiles file; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection_error.h"
#include "runtime/kind/connection/dbt/profiles.h"

namespace vrel::runtime::kind::connection {

// The key's value when it is a YAML string (an empty one included); MissingField(key) when the
// key is absent or holds anything else (a number, a boolean, null, a list, a mapping).
base::Result<std::string, ConnectionError> require_str(const dbt::AdapterConfig& output,
                                                       std::string_view key);

// The key's value when it is a YAML string; none otherwise, without error.
std::optional<std::string> optional_str(const dbt::AdapterConfig& output, std::string_view key);

// Duration::from_secs of the key's value when it is a non-negative YAML integer; none for
// anything else (absent, negative, fractional, quoted, ...).
std::optional<duration::Duration> optional_secs(const dbt::AdapterConfig& output,
                                                std::string_view key);

}  // namespace vrel::runtime::kind::connection
