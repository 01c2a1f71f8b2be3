// TaskContext: what a serve task body is given besides its own inputs: the stop requests that
// abandon it and the clock it reads. A plain value copied into each task; the clock must outlive
// every task that reads it.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/process/lease.h"
#include "base/start_gate.h"

namespace vrel::runtime::serve::reconciler {

// The target of this module's log events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve::reconciler";

struct TaskContext {
  // Requested when the task is abandoned: child steps are killed with their process group,
  // warehouse calls and conditions give up, a lock attempt not yet made fails.
  std::stop_token stop;
  // Wall time for the texts the task writes, monotonic time for deadlines; system_clock() when
  // null.
  const base::Clock* clock = nullptr;
  // For a sync's stages: the lease of the lock they run under; the steps end when it is lost.
  std::shared_ptr<base::process::Lease> lease = nullptr;
  // Requested when serve begins to shut down. The signal stops each controller's tasks in turn,
  // so it can come before `stop`: an evaluation leaves no trace once either is requested, and a
  // lock attempt under way gives up (steps already running go on until `stop`).
  std::stop_token shutdown = {};
  // Closed at serve's shutdown signal: a sync's first step is spawned through it, so none starts
  // after the signal. None: nothing holds the steps back.
  std::optional<base::StartGate> steps_gate = std::nullopt;

  // Either stop has been requested.
  bool stopping() const { return stop.stop_requested() || shutdown.stop_requested(); }

  const base::Clock& clock_or_system() const {
    return clock != nullptr ? *clock : base::system_clock();
  }
};

}  // namespace vrel::runtime::serve::reconciler
