// What reaches a controller's event queue: the end of one of its tasks, of a sync's lock attempt
// or of a sync's steps, a sync's job that found no thread, the shutdown signal, the end of its
// readiness restore or save, the end of a call to the suspended store, or a request to read the
// clock again. Plain values, moved from the posting thread to the controller's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/serve/controller/event_queue.h"
#include "runtime/serve/reconciler/evaluate_task.h"
#include "runtime/serve/reconciler/sync_task.h"
#include "runtime/serve/state/completion.h"
#include "runtime/serve/state/record_work.h"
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

// Every call of the controller's start-up read has ended (what it read is in its StartupRead).
// `jobs`: how many jobs of the readiness pool made them; 0 when the pool took none.
struct ReadinessRestored {
  std::size_t jobs = 0;
};

// The controller's readiness save at its end is over, saved or dropped.
struct ReadinessSaved {};

// Nothing happened; the loop looks at the clock again (a test that moved its clock by hand).
struct WakeRequested {};

using ControllerEvent = std::variant<EvaluateDone, state::SyncCompletion, LockAttempted, JobRefused,
                                     StepsEnded, ShutdownRequested, ReadinessRestored,
                                     ReadinessSaved, state::RecordDone, WakeRequested>;
using ControllerQueue = EventQueue<ControllerEvent>;

}  // namespace vrel::runtime::serve::controller
