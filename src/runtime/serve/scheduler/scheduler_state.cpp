/*
 * Keeps each asset's interval and next due instant in step: registering or rescheduling sets the
 * due time to now plus the interval through due_after, and earliest_due scans every due time for
 * the smallest.
 */
#include "runtime/serve/scheduler/scheduler_state.h"

#include <cstdint>

#include "base/clock.h"

namespace vrel::runtime::serve::scheduler {

void SchedulerState::register_asset(std::string name, std::chrono::nanoseconds interval) {
  next_due_.insert_or_assign(name, due_after(interval));
  intervals_.insert_or_assign(std::move(name), interval);
}

void SchedulerState::reschedule(const std::string& name) {
  auto it = intervals_.find(name);
  if (it == intervals_.end()) return;
  next_due_.insert_or_assign(name, due_after(it->second));
}

std::optional<Due> SchedulerState::earliest_due() const {
  std::optional<Due> earliest;
  for (const auto& [name, at] : next_due_) {
    if (!earliest || at < earliest->at || (at == earliest->at && name < earliest->asset)) {
      earliest = Due{name, at};
    }
  }
  return earliest;
}

MonoTime SchedulerState::due_after(std::chrono::nanoseconds interval) const {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // A negative interval counts as zero, so the asset is due at once; 1.5 s splits into 1 second
  // and 500,000,000 nanoseconds for deadline_after.
  const std::int64_t nanos = interval.count() > 0 ? interval.count() : 0;
  return base::deadline_after(*clock_, static_cast<std::uint64_t>(nanos / kNanosPerSecond),
                              static_cast<std::uint32_t>(nanos % kNanosPerSecond))
      .value_or(MonoTime::max());
}

}  // namespace vrel::runtime::serve::scheduler
