/*
 * Tracks, per asset, its count of sync failures in a row and the monotonic time until which its
 * syncs are backed off. The delay doubles from kBackoffBase with each failure, up to kBackoffCap.
 * A failure raises the count and resets the deadline. A skip resets the deadline at the current
 * count without raising it. A success clears both.
 */
#include "runtime/serve/guardrail/guardrail_state.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"

namespace vrel::runtime::serve::guardrail {

std::chrono::seconds backoff_delay(std::uint32_t failure_count) {
  // Doubling stops before the shift could overflow: 30 * 2^6 = 1920 already passes the cap.
  constexpr std::uint32_t kLastDoubling = 6;
  // Counts 0 and 1 both give kBackoffBase; a count of 3 gives four times kBackoffBase, unless
  // kBackoffCap is lower.
  const std::uint32_t doublings = failure_count == 0 ? 0 : failure_count - 1;
  if (doublings >= kLastDoubling) return kBackoffCap;
  return std::min(kBackoffBase * (std::int64_t{1} << doublings), kBackoffCap);
}

std::uint32_t GuardrailState::record_sync_failure(const std::string& name) {
  std::uint32_t& count = failure_counts_[name];
  // The count stops at the uint32 maximum instead of wrapping back to zero.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  const auto delay = static_cast<std::uint64_t>(backoff_delay(count).count());
  backoff_until_.insert_or_assign(name,
                                  base::deadline_after(*clock_, delay).value_or(MonoTime::max()));
  return count;
}

void GuardrailState::record_sync_skip(const std::string& name) {
  const auto delay = static_cast<std::uint64_t>(backoff_delay(failure_count(name)).count());
  backoff_until_.insert_or_assign(name,
                                  base::deadline_after(*clock_, delay).value_or(MonoTime::max()));
}

void GuardrailState::record_sync_success(const std::string& name) {
  failure_counts_.erase(name);
  backoff_until_.erase(name);
}

bool GuardrailState::is_backoff_active(const std::string& name) const {
  auto it = backoff_until_.find(name);
  return it != backoff_until_.end() && clock_->monotonic() < it->second;
}

std::uint32_t GuardrailState::failure_count(const std::string& name) const {
  auto it = failure_counts_.find(name);
  return it == failure_counts_.end() ? 0 : it->second;
}

std::optional<MonoTime> GuardrailState::backoff_until(const std::string& name) const {
  auto it = backoff_until_.find(name);
  if (it == backoff_until_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vrel::runtime::serve::guardrail
