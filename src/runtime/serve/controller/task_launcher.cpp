#include "runtime/serve/controller/task_launcher.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace vrel::runtime::serve::controller {
namespace {

class ReconcilerBodies final : public TaskBodies {
 public:
  reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                       const reconciler::TaskContext& context) override {
    return reconciler::run_evaluate_task(input, context);
  }
  reconciler::SyncOutcome sync(const reconciler::SyncTaskInput& input,
                               const reconciler::TaskContext& context) override {
    return reconciler::run_sync_task(input, context);
  }
};

const state::AbnormalEnd kStoppedBeforeStart{"stopped while waiting for a connection permit"};
const state::AbnormalEnd kStoppedInQueue{"stopped before it started"};

// The body under its permit; the permit goes back before the outcome is posted, so the task the
// controller starts next can take it at once.
template <class Outcome, class Body>
Outcome run_with_permit(const std::shared_ptr<CancellableSemaphore>& permits, std::stop_token stop,
                        Body&& body) {
  try {
    std::optional<CancellableSemaphore::Permit> permit;
    if (permits) {
      permit = permits->acquire(stop);
      if (!permit) return kStoppedBeforeStart;
    }
    return body();
  } catch (...) {
    return state::current_exception_end();
  }
}

void join(std::unordered_map<std::string, std::thread>& threads, const std::string& asset) {
  auto it = threads.find(asset);
  if (it == threads.end()) return;
  if (it->second.joinable()) it->second.join();
  threads.erase(it);
}

void join_all(std::unordered_map<std::string, std::thread>& threads) {
  for (auto& [asset, thread] : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

}  // namespace

TaskBodies& reconciler_bodies() {
  static ReconcilerBodies bodies;
  return bodies;
}

TaskLauncher::TaskLauncher(ControllerQueue& queue, TaskBodies& bodies, const base::Clock& clock,
                           TaskPool* pool)
    : queue_(queue),
      bodies_(bodies),
      clock_(&clock),
      pool_(pool != nullptr ? pool : &TaskPool::shared()) {}

TaskLauncher::~TaskLauncher() {
  abort();
  wait_for_evaluations();
  join_all(syncs_);
}

void TaskLauncher::start_evaluate(reconciler::EvaluateTaskInput input,
                                  std::shared_ptr<CancellableSemaphore> permits) {
  const std::string asset = input.asset;
  std::stop_token stop = evaluations_stop_.get_token();
  {
    std::lock_guard lock(evaluations_mutex_);
    ++evaluations_;
  }
  auto job = [this, input = std::move(input), permits = std::move(permits), stop] {
    using Outcome = decltype(EvaluateDone::outcome);
    Outcome outcome = kStoppedInQueue;
    if (!stop.stop_requested()) {
      outcome = run_with_permit<Outcome>(permits, stop, [&]() -> Outcome {
        return bodies_.evaluate(input, reconciler::TaskContext{stop, clock_, {}});
      });
    }
    queue_.post(EvaluateDone{input.asset, std::move(outcome)});
    // The last touch of the launcher: once the count is down it may be gone.
    std::lock_guard lock(evaluations_mutex_);
    --evaluations_;
    evaluation_ended_.notify_all();
  };
  bool queued = false;
  try {
    queued = pool_->submit(std::move(job));
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) {
    // No thread: the task ends here, so its asset is not left marked as evaluating.
    {
      std::lock_guard lock(evaluations_mutex_);
      --evaluations_;
    }
    queue_.post(EvaluateDone{asset, state::AbnormalEnd{"no thread to run the evaluation"}});
  }
}

void TaskLauncher::wait_for_evaluations() {
  std::unique_lock lock(evaluations_mutex_);
  evaluation_ended_.wait(lock, [this] { return evaluations_ == 0; });
}

void TaskLauncher::start_sync(reconciler::SyncTaskInput input,
                              std::shared_ptr<CancellableSemaphore> permits) {
  const std::string asset = input.asset;
  join(syncs_, asset);
  std::stop_token stop = syncs_stop_.get_token();
  try {
    syncs_.emplace(
        asset, std::thread([this, input = std::move(input), permits = std::move(permits), stop] {
          using Outcome = decltype(state::SyncCompletion::outcome);
          Outcome outcome = run_with_permit<Outcome>(permits, stop, [&]() -> Outcome {
            auto synced = bodies_.sync(input, reconciler::TaskContext{stop, clock_, {}});
            if (!synced.ok()) return std::move(synced).error();
            return std::move(*synced);
          });
          queue_.post(state::SyncCompletion{input.asset, std::move(outcome)});
        }));
  } catch (const std::system_error& e) {
    queue_.post(state::SyncCompletion{asset, state::AbnormalEnd{e.what()}});
  }
}

void TaskLauncher::evaluate_ended(const std::string&) {}

void TaskLauncher::sync_ended(const std::string& asset) { join(syncs_, asset); }

void TaskLauncher::drop_evaluations() {
  evaluations_stop_.request_stop();
  wait_for_evaluations();
}

void TaskLauncher::abort() {
  evaluations_stop_.request_stop();
  syncs_stop_.request_stop();
}

}  // namespace vrel::runtime::serve::controller
