// SuspendedInfo: the record that marks an asset as suspended, stored by the suspended stores
// under `<asset_name>.json`. Plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/result.h"

namespace vrel::runtime::serve::suspended {

struct SuspendedInfo {
  std::string asset_name;
  std::string reason;
  // RFC 3339 UTC text; kept as written, never parsed back.
  std::string suspended_at;
  // The failed sync's execution id; absent for a manual halt.
  std::optional<std::string> execution_id;

  friend bool operator==(const SuspendedInfo&, const SuspendedInfo&) = default;
};

// Declared key order; `execution_id` left out when absent (never null). The local store writes
// it with base::json::dump_state, the bucket store and the status output compact.
nlohmann::ordered_json to_json(const SuspendedInfo& info);

// Keys in any order, unknown keys ignored, `execution_id` null or missing reads as absent.
base::Result<SuspendedInfo, base::json::JsonError> json_read(base::json::Tag<SuspendedInfo>,
                                                             const base::json::Value& v);
base::Result<SuspendedInfo, base::json::JsonError> read_suspended_info(std::string_view text);

}  // namespace vrel::runtime::serve::suspended
