// TaskContext: what a serve task body is given besides its own inputs: the stop request that
// abandons it, the clock it reads, and the sleep between lock attempts. A plain value copied into
// each task; the clock must outlive every task that reads it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/clock.h"

namespace vrel::runtime::serve::reconciler {

// The target of this module's log events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve::reconciler";

// Waits `length` unless `stop` is requested first; false when the stop came first.
using SleepFn = std::function<bool(std::chrono::nanoseconds length, std::stop_token stop)>;

// The real sleep: a wait on the stop request, bounded by `length` of steady time.
bool sleep_unless_stopped(std::chrono::nanoseconds length, std::stop_token stop);

struct TaskContext {
  // Requested when the task is abandoned: child steps are killed with their process group,
  // warehouse calls and conditions give up, a sleep between lock attempts ends.
  std::stop_token stop;
  // Wall time for the texts the task writes, monotonic time for deadlines; system_clock() when
  // null.
  const base::Clock* clock = nullptr;
  // sleep_unless_stopped when empty.
  SleepFn sleep;

  const base::Clock& clock_or_system() const {
    return clock != nullptr ? *clock : base::system_clock();
  }
};

}  // namespace vrel::runtime::serve::reconciler
