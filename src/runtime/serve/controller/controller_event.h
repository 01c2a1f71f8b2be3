// What reaches a controller's event queue: the end of one of its tasks, of a sync's lock attempt
// or of a sync's steps, a sync's job that found no thread, the shutdown signal, the end of its
// readiness restore or save, or a request to read the clock again. Plain values, moved from the
// posting thread to the controller's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/serve/controller/event_queue.h"
#include "runtime/serve/reconciler/evaluate_task.h"
#include "runtime/serve/reconciler/sync_task.h"
#include "runtime/serve/state/completion.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

struct EvaluateDone {
  std::string asset;
  std::variant<reconciler::EvaluateOutcome, state::AbnormalEnd> outcome;
  // Ended by serve's stop (or ended once it was given): nothing of it is logged or applied.
  bool abandoned = false;
};

// One attempt at a sync's lock has ended (the sync itself goes on).
struct LockAttempted {
  std::string asset;
  reconciler::LockAttempt attempt;
};

// A job of a sync that the sync pool could not take (no thread could be started), given back
// whole with what it carries (a held lock), to be offered again later.
struct JobRefused {
  std::string asset;
  std::shared_ptr<std::function<void()>> job;
};

// Once serve is stopping, a sync's steps are over (or will never start): its lock is being given
// back, and its completion follows.
struct StepsEnded {
  std::string asset;
};

struct ShutdownRequested {};

// The controller's readiness restore at its start is over: the flags read, or none (failed, given
// up at the start-up deadline or ended by the stop; its warning was logged).
struct ReadinessRestored {
  std::optional<storage::ReadinessMap> flags;
};

// The controller's readiness save at its end is over, saved or dropped.
struct ReadinessSaved {};

// Nothing happened; the loop looks at the clock again (a test that moved its clock by hand).
struct WakeRequested {};

using ControllerEvent =
    std::variant<EvaluateDone, state::SyncCompletion, LockAttempted, JobRefused, StepsEnded,
                 ShutdownRequested, ReadinessRestored, ReadinessSaved, WakeRequested>;
using ControllerQueue = EventQueue<ControllerEvent>;

}  // namespace vrel::runtime::serve::controller
