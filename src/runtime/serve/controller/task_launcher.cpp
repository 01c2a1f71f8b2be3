#include "runtime/serve/controller/task_launcher.h"

#include <exception>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/uuid.h"
#include "runtime/serve/controller/controller_input.h"

namespace vrel::runtime::serve::controller {
namespace {

using Permit = CancellableSemaphore::Permit;

class ReconcilerBodies final : public TaskBodies {
 public:
  reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                       const reconciler::TaskContext& context) override {
    return reconciler::run_evaluate_task(input, context);
  }
  sync::SyncRunRecord sync(const reconciler::SyncTaskInput& input,
                           const reconciler::TaskContext& context) override {
    return reconciler::run_sync_steps(input, context);
  }
};

const state::AbnormalEnd kStoppedBeforeStart{"stopped while waiting for a connection permit"};
const state::AbnormalEnd kStoppedInQueue{"stopped before it started"};
const state::AbnormalEnd kNoThread{"no thread to run the task"};

}  // namespace

reconciler::LockAttempt TaskBodies::lock(const reconciler::SyncTaskInput& input,
                                         std::string_view holder, std::uint32_t attempt,
                                         const reconciler::TaskContext& context) {
  return reconciler::attempt_sync_lock(input, holder, attempt, context);
}

TaskBodies& reconciler_bodies() {
  static ReconcilerBodies bodies;
  return bodies;
}

// What the jobs share with the launcher and outlive it with.
struct TaskLauncher::Shared {
  std::shared_ptr<ControllerQueue> queue;
  TaskBodies* bodies;
  const base::Clock* clock;
  TaskPools pools;
  std::shared_ptr<log::SharedLogStore> log_store;
  std::stop_token shutdown;
  std::stop_source evaluations_stop;
  std::stop_source syncs_stop;
  // This controller's share of the evaluation pool.
  std::shared_ptr<base::thread::FairPool::Client> evaluation_share;
  // Requested at the signal or the abort: a sync whose steps have not started stops waiting (for
  // its permit, for a thread) and ends as a skip.
  std::stop_source sync_waits_stop;
  // Closed at the signal; a sync's first step is spawned through it.
  std::optional<base::StartGate> steps_gate;
  // The controller's; null in a launcher without one.
  std::shared_ptr<ShutdownDeadline> deadline;

  reconciler::TaskContext context(const std::stop_source& stop) const {
    return {stop.get_token(), clock, nullptr, shutdown, steps_gate};
  }

  // Whether a sync's steps may start now: not once serve is stopping or the run was aborted.
  bool steps_may_start() const {
    return !shutdown.stop_requested() && !sync_waits_stop.stop_requested();
  }

  // Once serve is stopping, tells the controller that the steps of the sync of `asset` are over
  // (or will never start), so that its readiness save need not wait for the lock's release.
  // Before, the completion that follows is enough, and no turn is spent on it.
  void post_steps_ended(const std::string& asset) const {
    if (!steps_may_start()) queue->post(StepsEnded{asset});
  }

  // Ends the sync of `input` as a skip: its skipped row (numbered `cut_short` when given), then
  // its completion. A pool thread's work; the lock must be released before.
  void post_skip(const reconciler::SyncTaskInput& input, std::string_view holder,
                 std::optional<std::uint32_t> cut_short) const;

  // Queues `job` on `pool`; false when the pool has no thread for it.
  static bool submit(base::thread::WorkerPool* pool, std::function<void()> job) {
    try {
      return pool->submit(std::move(job));
    } catch (const std::exception&) {
      return false;
    }
  }

  // Queues a job of the sync of `asset` on the sync pool. Refused, it goes back to the controller
  // whole, so what it carries (a held lock) is never let go on the calling thread, which may be a
  // turn or the thread that gives the signal.
  void submit_sync_job(const std::string& asset, std::shared_ptr<std::function<void()>> job) const {
    if (!submit(pools.syncs, [job] { (*job)(); })) queue->post(JobRefused{asset, std::move(job)});
  }
};

namespace {

std::shared_ptr<std::function<void()>> job_of(std::function<void()> job) {
  return std::make_shared<std::function<void()>>(std::move(job));
}

}  // namespace

TaskLauncher::TaskLauncher(std::shared_ptr<ControllerQueue> queue, TaskBodies& bodies,
                           const base::Clock& clock, TaskPools pools,
                           std::shared_ptr<log::SharedLogStore> log_store, std::stop_token shutdown,
                           std::optional<base::StartGate> steps_gate,
                           std::shared_ptr<ShutdownReleaseLock> locks,
                           std::shared_ptr<ShutdownDeadline> deadline)
    : shared_(std::make_shared<Shared>(Shared{std::move(queue),
                                              &bodies,
                                              &clock,
                                              pools,
                                              std::move(log_store),
                                              std::move(shutdown),
                                              {},
                                              {},
                                              pools.evaluations->add_client(),
                                              {},
                                              std::move(steps_gate),
                                              std::move(deadline)})),
      locks_(std::move(locks)) {
  // At the signal, on the thread that gives it: the permit waits of syncs end there and then,
  // without a thread, whichever controller hears the signal first.
  on_shutdown_.emplace(shared_->shutdown, std::function<void()>([shared = shared_.get()] {
                         shared->sync_waits_stop.request_stop();
                       }));
}

TaskLauncher::~TaskLauncher() { abort(); }

void TaskLauncher::stop_evaluations() { shared_->evaluations_stop.request_stop(); }

void TaskLauncher::abort() {
  shared_->evaluations_stop.request_stop();
  shared_->syncs_stop.request_stop();
  shared_->sync_waits_stop.request_stop();
}

void TaskLauncher::start_evaluate(reconciler::EvaluateTaskInput input,
                                  std::shared_ptr<CancellableSemaphore> permits) {
  auto shared = shared_;
  auto run = [shared, input](std::shared_ptr<Permit> permit) {
    // The context carries the run's shutdown besides this controller's stop, which the signal
    // reaches only after others: the body looks at both before it writes a cache.
    const auto context = shared->context(shared->evaluations_stop);
    // Once serve is stopping, an evaluation leaves no trace: one still queued does not start, and
    // what a running one gives (the stop's doing, or a result that came too late) is neither
    // logged nor applied.
    auto stopping = [&] { return context.stopping(); };
    EvaluateDone done{input.asset, kStoppedInQueue, true};
    if (!stopping()) {
      try {
        reconciler::EvaluateOutcome evaluated = shared->bodies->evaluate(input, context);
        const auto* result = std::get_if<evaluate::result::AssetEvalResult>(&evaluated.result);
        // A result's rows follow the body's one decision, taken before it wrote its caches, so
        // a stop that lands since leaves both or neither. An error records nothing: one that
        // came with the stop is the stop's doing.
        done.abandoned = evaluated.abandoned || (result == nullptr && stopping());
        if (result != nullptr && shared->log_store && !done.abandoned) {
          // The id belongs to the log rows; the result passed on keeps none.
          auto written =
              shared->log_store->write_evaluate_log(base::generate_uuid(*shared->clock), *result,
                                                    evaluated.started_at, evaluated.finished_at);
          if (!written.ok()) {
            base::log_warn(
                kLogTarget, "failed to log evaluation",
                {base::found_field("asset", input.asset), {"error", written.error().to_string()}});
          }
        }
        done.outcome = std::move(evaluated);
      } catch (...) {
        done.abandoned = stopping();
        done.outcome = state::current_exception_end();
      }
    }
    // Given back first, so the task started next can take it at once.
    permit.reset();
    shared->queue->post(std::move(done));
  };
  // Onto a thread only with the permit in hand and once this controller's turn has come: a task
  // waiting for its database or for its share of the pool holds no thread, and one stopped
  // meanwhile ends on the thread that stopped it, its permit given back.
  auto to_pool = [shared, run, asset = input.asset](std::shared_ptr<Permit> held) {
    using Refusal = base::thread::FairPool::Refusal;
    shared->evaluation_share->submit(
        shared->evaluations_stop.get_token(), [run, held]() mutable { run(std::move(held)); },
        [shared, asset](Refusal why) {
          if (why == Refusal::kNoThread) {
            shared->queue->post(EvaluateDone{asset, kNoThread});
          } else {
            shared->queue->post(EvaluateDone{asset, kStoppedInQueue, true});
          }
        });
  };
  if (!permits) {
    to_pool(nullptr);
    return;
  }
  permits->acquire_async(shared_->evaluations_stop.get_token(),
                         [shared, to_pool, asset = input.asset](std::optional<Permit> permit) {
                           if (!permit) {
                             shared->queue->post(EvaluateDone{asset, kStoppedBeforeStart, true});
                             return;
                           }
                           to_pool(std::make_shared<Permit>(std::move(*permit)));
                         });
}

void TaskLauncher::start_sync(reconciler::SyncTaskInput input,
                              std::shared_ptr<CancellableSemaphore> permits) {
  const std::string asset = input.asset;
  SyncRun run;
  run.input = std::make_shared<const reconciler::SyncTaskInput>(std::move(input));
  run.permits = std::move(permits);
  run.holder = base::generate_uuid(*shared_->clock);
  auto [it, inserted] = syncs_.insert_or_assign(asset, std::move(run));
  if (it->second.input->lock.max_attempts == 0) {
    skip(asset, it->second, std::nullopt);
    return;
  }
  attempt_lock(asset, it->second);
}

void TaskLauncher::attempt_lock(const std::string& asset, SyncRun& run) {
  const std::uint32_t attempt = ++run.attempts;
  auto shared = shared_;
  auto job = [shared, input = run.input, holder = run.holder, attempt] {
    reconciler::LockAttempt outcome;
    const auto context = shared->context(shared->syncs_stop);
    if (context.stop.stop_requested()) {
      outcome.error = reconciler::stopped_while_waiting(input->asset);
    } else if (shared->shutdown.stop_requested()) {
      // Serve is stopping: a sync that has not reached its lock yet does not start now.
      outcome.made = false;
    } else {
      try {
        outcome = shared->bodies->lock(*input, holder, attempt, context);
      } catch (const std::exception& e) {
        outcome.error = sync::error::SyncError::make(sync::error::SyncError::Kind::kIo, e.what());
      }
    }
    shared->queue->post(LockAttempted{input->asset, std::move(outcome)});
  };
  shared_->submit_sync_job(asset, job_of(std::move(job)));
}

void TaskLauncher::on_job_refused(JobRefused& refused) {
  auto it = syncs_.find(refused.asset);
  if (it == syncs_.end()) return;
  SyncRun& run = it->second;
  if (++run.refusals > kRefusedJobOffers) {
    // No thread for seconds: the sync ends here, and a lock the job holds goes without a call to
    // the store (left to expire, with the warning that it could not be released).
    if (locks_) locks_->let_expire(refused.asset, run.holder);
    refused.job.reset();
    shared_->queue->post(state::SyncCompletion{refused.asset, kNoThread});
    return;
  }
  run.refused = std::move(refused.job);
  run.retry_at = base::deadline_after(*shared_->clock, kRefusedJobRetry.count())
                     .value_or(base::Clock::MonoTime::max());
  retries_.emplace(*run.retry_at, refused.asset);
}

void TaskLauncher::on_lock_attempted(LockAttempted& attempted, bool draining) {
  auto it = syncs_.find(attempted.asset);
  if (it == syncs_.end()) return;
  SyncRun& run = it->second;
  reconciler::LockAttempt& attempt = attempted.attempt;
  if (attempt.error) {
    shared_->queue->post(state::SyncCompletion{attempted.asset, std::move(*attempt.error)});
    return;
  }
  // From the signal on only steps already running go on: a sync that got its lock too late gives
  // it back and ends as a skip, like one that was still waiting for it.
  const bool stopping = draining || !shared_->steps_may_start();
  if (attempt.held) {
    if (stopping) {
      skip(attempted.asset, run, run.attempts, std::move(attempt.held));
    } else {
      run_steps(attempted.asset, run, std::move(attempt.held));
    }
    return;
  }
  if (!attempt.made) --run.attempts;
  if (stopping) {
    skip(attempted.asset, run, run.attempts);
  } else if (run.attempts < run.input->lock.max_attempts) {
    run.retry_at = base::deadline_after(*shared_->clock, run.input->lock.retry_interval_seconds)
                       .value_or(base::Clock::MonoTime::max());
    retries_.emplace(*run.retry_at, attempted.asset);
  } else {
    skip(attempted.asset, run, std::nullopt);
  }
}

void TaskLauncher::run_due_retries() {
  const auto now = shared_->clock->monotonic();
  while (!retries_.empty() && retries_.begin()->first <= now) {
    const std::string asset = retries_.begin()->second;
    retries_.erase(retries_.begin());
    auto it = syncs_.find(asset);
    if (it == syncs_.end()) continue;
    it->second.retry_at.reset();
    if (it->second.refused) {
      shared_->submit_sync_job(asset, std::move(it->second.refused));
      continue;
    }
    attempt_lock(asset, it->second);
  }
}

std::optional<base::Clock::MonoTime> TaskLauncher::next_retry() const {
  if (retries_.empty()) return std::nullopt;
  return retries_.begin()->first;
}

void TaskLauncher::cut_short_retries() {
  auto waiting = std::move(retries_);
  retries_.clear();
  for (const auto& [due, asset] : waiting) {
    auto it = syncs_.find(asset);
    if (it == syncs_.end()) continue;
    // A refused job is already the sync's last one or must still run (its steps, which then
    // find serve stopping): it keeps its turn.
    if (it->second.refused) {
      retries_.emplace(due, asset);
      continue;
    }
    it->second.retry_at.reset();
    skip(asset, it->second, it->second.attempts);
  }
}

void TaskLauncher::cancel_retry(SyncRun& run, const std::string& asset) {
  if (!run.retry_at) return;
  retries_.erase({*run.retry_at, asset});
  run.retry_at.reset();
}

void TaskLauncher::sync_ended(const std::string& asset) {
  auto it = syncs_.find(asset);
  if (it == syncs_.end()) return;
  cancel_retry(it->second, asset);
  syncs_.erase(it);
}

void TaskLauncher::steps_ended(const std::string& asset) {
  if (auto it = syncs_.find(asset); it != syncs_.end()) it->second.in_steps = false;
}

std::size_t TaskLauncher::syncs_in_steps() const {
  std::size_t count = 0;
  for (const auto& [asset, run] : syncs_) count += run.in_steps ? 1 : 0;
  return count;
}

void TaskLauncher::skip(const std::string& asset, SyncRun& run,
                        std::optional<std::uint32_t> cut_short,
                        std::shared_ptr<storage::HeldLock> held) {
  auto shared = shared_;
  // One owner of a held lock, whichever copies of the job exist: the job lets it go.
  auto lock = std::make_shared<std::shared_ptr<storage::HeldLock>>(std::move(held));
  // The lock is released and the row written on a pool thread: a turn never waits for a lock
  // back-end or the database.
  auto job = [shared, input = run.input, holder = run.holder, cut_short, lock] {
    lock->reset();
    shared->post_skip(*input, holder, cut_short);
  };
  shared_->submit_sync_job(asset, job_of(std::move(job)));
}

void TaskLauncher::run_steps(const std::string& asset, SyncRun& run,
                             std::shared_ptr<storage::HeldLock> held) {
  using Outcome = decltype(state::SyncCompletion::outcome);
  run.in_steps = true;
  // The lock and the permit have this one owner, so the job can let them go before it posts,
  // whichever copies of the callbacks still exist.
  struct Carried {
    std::shared_ptr<storage::HeldLock> lock;
    std::optional<Permit> permit;
  };
  auto carried = std::make_shared<Carried>(Carried{std::move(held), std::nullopt});
  auto shared = shared_;
  auto steps = [shared, input = run.input, holder = run.holder, attempts = run.attempts,
                carried](bool admitted) {
    if (!admitted || !shared->steps_may_start()) {
      // Serve began to stop while the sync waited for its permit or for this thread: its steps
      // never start, its lock goes back and it ends as a skip.
      shared->post_steps_ended(input->asset);
      carried->permit.reset();
      carried->lock.reset();
      shared->post_skip(*input, holder, attempts);
      return;
    }
    // The body's record, or how it ended without one.
    std::optional<sync::SyncRunRecord> record;
    Outcome outcome = state::AbnormalEnd{};
    try {
      auto context = shared->context(shared->syncs_stop);
      if (carried->lock) context.lease = carried->lock->lease();
      record = shared->bodies->sync(*input, context);
    } catch (...) {
      outcome = state::current_exception_end();
    }
    // Before the lock goes back: at shutdown, its release and the controller's readiness save
    // then run side by side, by a deadline counted from now when the steps ran on past it.
    if (shared->deadline) shared->deadline->steps_ended();
    shared->post_steps_ended(input->asset);
    carried->permit.reset();
    // Released (while it still names this holder) before the rows are written and the end is
    // posted, so the next sync of the asset finds it free.
    carried->lock.reset();
    if (record && record->not_started) {
      // The signal came between the look above and the first step's spawn: nothing ran, and
      // the sync ends as a skip like one that was still waiting.
      shared->post_skip(*input, holder, attempts);
      return;
    }
    if (record) {
      // A run that failed after a step started is written like any other, its killed step's
      // stage among its rows, so the log shows the failure; its error is still the outcome.
      if (!record->result.stages.empty() && shared->log_store) {
        auto written = shared->log_store->write_sync_log(record->result);
        if (!written.ok()) {
          base::log_warn(
              kLogTarget, "failed to log sync",
              {base::found_field("asset", input->asset), {"error", written.error().to_string()}});
        }
      }
      auto ended = std::move(*record).outcome();
      if (ended.ok()) {
        outcome = std::move(*ended);
      } else {
        outcome = std::move(ended).error();
      }
    }
    shared->queue->post(state::SyncCompletion{input->asset, std::move(outcome)});
  };
  auto submit = [shared, steps, asset](bool admitted) {
    shared->submit_sync_job(asset, job_of([steps, admitted] { steps(admitted); }));
  };
  if (!run.permits) {
    submit(true);
    return;
  }
  // The wait ends at the signal, on the signalling thread: the job then only releases the lock
  // (which may wait for a bucket) and writes the skip, so never on that thread.
  run.permits->acquire_async(shared_->sync_waits_stop.get_token(),
                             [submit, carried](std::optional<Permit> permit) {
                               const bool admitted = permit.has_value();
                               carried->permit = std::move(permit);
                               submit(admitted);
                             });
}

void TaskLauncher::Shared::post_skip(const reconciler::SyncTaskInput& input,
                                     std::string_view holder,
                                     std::optional<std::uint32_t> cut_short) const {
  state::SyncCompletion completion{input.asset, kNoThread};
  try {
    completion.outcome = reconciler::skip_sync(input, holder, cut_short, *clock);
  } catch (...) {
    completion.outcome = state::current_exception_end();
  }
  queue->post(std::move(completion));
}

}  // namespace vrel::runtime::serve::controller
