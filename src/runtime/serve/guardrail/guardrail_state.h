// GuardrailState: per served asset, the consecutive failed syncs and the backoff before which no
// new sync may be requested. A plain value owned by one serve controller and used only in its
// turns, one at a time; it reads time through the Clock it is given, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace vrel::runtime::serve::guardrail {

using MonoTime = base::Clock::MonoTime;

// The backoff after the first failure, doubled for each further consecutive one up to the cap.
inline constexpr std::chrono::seconds kBackoffBase{30};
inline constexpr std::chrono::seconds kBackoffCap{1800};
// The state machine suspends an asset once its count reaches this; the guardrail never does.
inline constexpr std::uint32_t kSuspendAfterFailures = 3;

// min(kBackoffBase * 2^(count-1), kBackoffCap); the cap for every count from 7 on, however large.
std::chrono::seconds backoff_delay(std::uint32_t failure_count);

class GuardrailState {
 public:
  explicit GuardrailState(const base::Clock& clock) : clock_(&clock) {}

  // Counts one more consecutive failure (saturating), starts its backoff from now, replacing an
  // earlier one, and returns the new count.
  std::uint32_t record_sync_failure(const std::string& name);
  // A sync that did not run because another holder had the lock: neither a failure nor a
  // success, so the count stays, but the asset waits the backoff of its count (the first one's
  // when it has none) before another sync, instead of asking for the lock again at once.
  void record_sync_skip(const std::string& name);
  // Forgets the count and the backoff: the next failure counts as the first again.
  void record_sync_success(const std::string& name);
  // True strictly before the backoff's end; at the end instant itself it is over.
  bool is_backoff_active(const std::string& name) const;

  // 0 when the asset has no failures since its last success.
  std::uint32_t failure_count(const std::string& name) const;
  // The end of the asset's latest backoff (also when it has passed), none after a success.
  std::optional<MonoTime> backoff_until(const std::string& name) const;

 private:
  const base::Clock* clock_;
  std::unordered_map<std::string, std::uint32_t> failure_counts_;
  std::unordered_map<std::string, MonoTime> backoff_until_;
};

}  // namespace vrel::runtime::serve::guardrail
