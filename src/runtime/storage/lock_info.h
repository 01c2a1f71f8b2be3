// LockInfo: the record stored under a sync lock's name, its JSON forms and its expiry rule.
// Plain value; expiry reads the wall clock through the Clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json/error.h"
#include "base/result.h"

namespace vrel::runtime::storage {

struct LockInfo {
  std::string execution_id;
  std::uint64_t acquired_at_epoch_secs = 0;
  std::uint64_t ttl_secs = 0;

  // Expired when the wall clock's whole seconds are strictly past acquisition plus TTL; a sum
  // beyond 64 bits never expires, and nothing expires while the clock reads before 1970.
  bool is_expired(const base::Clock& clock) const;

  // A new record taken now: 0 before 1970, the TTL's whole seconds.
  static LockInfo taken_now(std::string_view execution_id, std::chrono::nanoseconds ttl,
                            const base::Clock& clock);

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// Whole seconds since 1970-01-01T00:00:00Z, or none before it.
std::optional<std::uint64_t> epoch_seconds(const base::Clock& clock);

nlohmann::ordered_json to_json(const LockInfo& info);
// All three keys required, others ignored; negatives and fractions are refused.
base::Result<LockInfo, base::json::JsonError> read_lock_info(std::string_view text);

}  // namespace vrel::runtime::storage
