// SchedulerState: per served asset, its evaluation interval and the monotonic instant at which its
// next evaluation is due. A plain value owned by one serve controller and used only in its
// turns, one at a time; it reads time through the Clock it is given, which must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace vrel::runtime::serve::scheduler {

using MonoTime = base::Clock::MonoTime;

// One asset's next due instant.
struct Due {
  std::string asset;
  MonoTime at;

  bool operator==(const Due&) const = default;
};

class SchedulerState {
 public:
  explicit SchedulerState(const base::Clock& clock) : clock_(&clock) {}

  // Sets the asset's interval and makes it due at now plus the interval; registering a name
  // again replaces both.
  void register_asset(std::string name, std::chrono::nanoseconds interval);
  // Makes the asset due at now plus its interval; nothing for an asset without one.
  void reschedule(const std::string& name);

  // The asset due first; among equal instants the smallest name, so the choice is repeatable.
  // None when no asset has an interval.
  std::optional<Due> earliest_due() const;

  // Holds exactly the names of intervals().
  const std::unordered_map<std::string, MonoTime>& next_due() const { return next_due_; }
  const std::unordered_map<std::string, std::chrono::nanoseconds>& intervals() const {
    return intervals_;
  }

 private:
  // now + interval, or the farthest instant when that does not fit the clock's range.
  MonoTime due_after(std::chrono::nanoseconds interval) const;

  const base::Clock* clock_;
  std::unordered_map<std::string, std::chrono::nanoseconds> intervals_;
  std::unordered_map<std::string, MonoTime> next_due_;
};

}  // namespace vrel::runtime::serve::scheduler
