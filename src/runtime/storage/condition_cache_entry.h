// ConditionCacheEntry: one cached condition outcome with the time it was cached, and its JSON
// form (pretty in the local cache). Plain value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/result.h"
#include "runtime/evaluate/result/asset_eval_result.h"

namespace vrel::runtime::storage {

struct ConditionCacheEntry {
  evaluate::result::ConditionResult result;
  // RFC 3339 UTC text written by the serve loop.
  std::string cached_at;

  friend bool operator==(const ConditionCacheEntry&, const ConditionCacheEntry&) = default;
};

nlohmann::ordered_json to_json(const ConditionCacheEntry& entry);
// Both keys required, others ignored; the error is the JSON reader's message.
base::Result<ConditionCacheEntry, base::json::JsonError> read_condition_cache_entry(
    std::string_view text);

}  // namespace vrel::runtime::storage
