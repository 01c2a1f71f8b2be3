// The values a serve controller feeds into ServeState when a task ends, and the suspension event
// that ServeState hands back. Plain values, moved from the task's thread to the controller's.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/evaluate/result/evaluate_error.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::serve::state {

// A task whose body ended without an outcome (it threw); `what` says how, for the log.
struct AbnormalEnd {
  std::string what;

  bool operator==(const AbnormalEnd&) const = default;
};

// The end that the exception being handled makes: its what(), else "unknown exception". Call it
// only inside a catch block.
inline AbnormalEnd current_exception_end() {
  try {
    throw;
  } catch (const std::exception& e) {
    return {e.what()};
  } catch (...) {
    return {"unknown exception"};
  }
}

struct EvaluateCompletion {
  std::string asset;
  std::variant<evaluate::result::AssetEvalResult, evaluate::result::EvaluateError, AbnormalEnd>
      outcome;
};

// A sync that was skipped because another holder kept the lock: a result without stages (a sync
// that ran has at least its `run` stage, or ended with an error).
inline bool is_lock_skip(const sync::result::SyncExecutionResult& result) {
  return result.success && result.stages.empty();
}

struct SyncCompletion {
  std::string asset;
  std::variant<sync::result::SyncExecutionResult, sync::error::SyncError, AbnormalEnd> outcome;
};

// A suspension that ServeState made; the controller turns it into a notification.
struct SuspendedEvent {
  std::string asset;
  std::string reason;

  bool operator==(const SuspendedEvent&) const = default;
};

}  // namespace vrel::runtime::serve::state
