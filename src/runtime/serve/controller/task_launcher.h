// TaskLauncher: the evaluate and sync tasks of one controller, run as jobs on the run's two task
// pools. A task that needs a connection permit queues for it without a thread and reaches a pool
// only once it holds one; a sync's lock attempts are pool jobs whose retry interval is a due
// time the controller's turn keeps, so a sync waiting for its lock holds no thread either. A job
// posts its outcome to the controller's queue as its last act (an exception becomes an abnormal
// end), after writing its log rows. Called from the controller's turn, except stop_evaluations()
// and abort(), which any thread may call. Jobs share ownership of what they touch (the queue, the
// stop sources, the log store), so nothing waits for them when the controller ends; the bodies
// and the clock must outlive the pools.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/start_gate.h"
#include "base/thread/fair_pool.h"
#include "base/thread/worker_pool.h"
#include "runtime/kind/connection/cancellable_semaphore.h"
#include "runtime/log/shared_log_store.h"
#include "runtime/serve/controller/controller_event.h"
#include "runtime/serve/controller/shutdown_deadline.h"
#include "runtime/serve/controller/shutdown_release_lock.h"
#include "runtime/serve/reconciler/evaluate_task.h"
#include "runtime/serve/reconciler/sync_task.h"
#include "runtime/sync/core.h"

namespace vrel::runtime::serve::controller {

using kind::connection::CancellableSemaphore;

// A sync job that the sync pool refused is offered again after this long, this many times at most:
// a thread that cannot be started now often can a moment later, and the sync holds only its lock
// (still renewed) meanwhile; a few seconds in all before it is given up.
inline constexpr std::chrono::seconds kRefusedJobRetry{1};
inline constexpr std::uint32_t kRefusedJobOffers = 5;

// The pools of a serve run: two for the tasks, each bounded by base::thread::kMaxWorkerThreads,
// one for evaluations and one for syncs, and the readiness pool (BackendStores::readiness_threads)
// for the controllers' store calls off their turns: the start-up reads of their flags and
// suspension records, the calls to the suspended store (RecordQueue) and the readiness saves at
// shutdown; all joined when the run ends. They must outlive the run's controllers, and the task
// bodies and the clock the controllers were given must outlive them. Their queues have no bound
// of their own: each job is one task of one asset, and an asset has at most one evaluation and
// one sync at a time; a start-up read and a save are at most the pool's threads in jobs, once per
// controller, and an asset has at most one suspended-store call queued at a time. Each controller
// is one client of the evaluation pool, so its evaluations take turns with other controllers' and
// never take every thread (FairPool states the share); the syncs' turns, and the readiness
// pool's jobs, are in their pool's order.
struct TaskPools {
  base::thread::FairPool* evaluations = nullptr;
  base::thread::WorkerPool* syncs = nullptr;
  base::thread::WorkerPool* readiness = nullptr;
};

// The work of the tasks, apart from their threads: the reconciler's bodies, or fakes in tests.
// Called on pool threads, several at once.
class TaskBodies {
 public:
  virtual ~TaskBodies() = default;
  virtual reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                               const reconciler::TaskContext& context) = 0;
  // The stages of a sync whose lock is held: what ran, and the error if the run failed.
  virtual sync::SyncRunRecord sync(const reconciler::SyncTaskInput& input,
                                   const reconciler::TaskContext& context) = 0;
  // One attempt at the sync's lock; attempt_sync_lock unless a test says otherwise.
  virtual reconciler::LockAttempt lock(const reconciler::SyncTaskInput& input,
                                       std::string_view holder, std::uint32_t attempt,
                                       const reconciler::TaskContext& context);
};

// run_evaluate_task and run_sync_steps. Stateless; lives for the whole process.
TaskBodies& reconciler_bodies();

class TaskLauncher {
 public:
  // `shutdown` is the run's: once it is stopped, no evaluation body, no lock attempt and no sync's
  // steps start, whichever controller heard the signal first, and syncs waiting for a permit stop
  // waiting at once. `steps_gate` closes with it: a sync's first step is spawned through it, so
  // a signal that lands after the look at `shutdown` still keeps the step from starting (the
  // sync then ends as a skip).
  // `locks` is the lock back-end of the syncs (their inputs' sync_lock); it lets a lock expire
  // that has to be let go here when no thread could be had (see on_job_refused). `deadline`, the
  // controller's, hears of each end of a sync's steps before its lock is let go.
  TaskLauncher(std::shared_ptr<ControllerQueue> queue, TaskBodies& bodies, const base::Clock& clock,
               TaskPools pools, std::shared_ptr<log::SharedLogStore> log_store,
               std::stop_token shutdown = {}, std::optional<base::StartGate> steps_gate = {},
               std::shared_ptr<ShutdownReleaseLock> locks = nullptr,
               std::shared_ptr<ShutdownDeadline> deadline = nullptr);
  TaskLauncher(const TaskLauncher&) = delete;
  TaskLauncher& operator=(const TaskLauncher&) = delete;
  // Tells every task to stop; waits for none.
  ~TaskLauncher();

  // Starts the evaluation of `input.asset`, after a permit of `permits` when given and then once
  // this controller's share of the evaluation pool has a thread for it; the permit is held until
  // the body has returned. Its log rows are written before its outcome is posted.
  void start_evaluate(reconciler::EvaluateTaskInput input,
                      std::shared_ptr<CancellableSemaphore> permits);

  // Starts the sync of `input.asset` with its first lock attempt. The asset must have no sync
  // running. Its end reaches the queue as a SyncCompletion (the lock released and the rows
  // written before), whatever happens. The rows of a run that failed after a step started are
  // written too. Once serve is stopping, a sync whose steps have not started (it waits for its
  // lock, its permit or a pool thread) releases its lock and ends as a skip with its row, cut
  // short at the attempts made; steps already running go on.
  void start_sync(reconciler::SyncTaskInput input, std::shared_ptr<CancellableSemaphore> permits);

  // A lock attempt came back. Acquired: the stages start once a permit is free, unless serve is
  // stopping (`draining`, or the signal given), when the lock goes back and the sync ends as a
  // skip. Held elsewhere, or not made because serve is shutting down: the next attempt is due
  // after the retry interval, or, after the last attempt or once stopping, the sync ends as a skip
  // with the attempts made. An error ends the sync with it.
  void on_lock_attempted(LockAttempted& attempted, bool draining);
  // A sync's job (a lock attempt, its steps, its skip) that the sync pool could not take, since no
  // thread could be started. It is offered again after kRefusedJobRetry, so its lock is let go
  // and its row written on a pool thread, never on a turn or the signalling thread. After
  // kRefusedJobOffers refusals the sync ends abnormally here: its lock is left to expire, without
  // a call to the store, and its skipped row, if it had one to write, is not written.
  void on_job_refused(JobRefused& refused);
  // Makes the lock attempts, and offers again the refused jobs, whose time has come.
  void run_due_retries();
  // When the next lock attempt or refused job is due; none when no sync waits for one.
  std::optional<base::Clock::MonoTime> next_retry() const;
  // Shutdown: syncs waiting for their next lock attempt end now as skips, with no more attempts.
  void cut_short_retries();

  // The sync of `asset` has posted its completion.
  void sync_ended(const std::string& asset);
  // Syncs started and not yet ended, in any phase.
  std::size_t running_syncs() const { return syncs_.size(); }
  // The steps of the sync of `asset` are over, or will never start (StepsEnded).
  void steps_ended(const std::string& asset);
  // Syncs whose steps were handed on (to a permit, a thread or the body) and are not yet over.
  std::size_t syncs_in_steps() const;

  // Any thread: every evaluation, running or yet to start, is told to stop; one waiting for a
  // permit or for a thread ends at once, without a thread and without running its body.
  void stop_evaluations();
  // Any thread: every task is told to stop: steps are killed with their process groups, warehouse
  // calls and conditions give up, permit waits end, no lock attempt is made and no steps start.
  void abort();

 private:
  struct Shared;
  struct SyncRun {
    std::shared_ptr<const reconciler::SyncTaskInput> input;
    std::shared_ptr<CancellableSemaphore> permits;
    std::string holder;
    std::uint32_t attempts = 0;
    std::optional<base::Clock::MonoTime> retry_at;
    // A job the pool refused, due again at retry_at, and how often it was refused.
    std::shared_ptr<std::function<void()>> refused;
    std::uint32_t refusals = 0;
    // Its steps were handed on, and StepsEnded has not come yet.
    bool in_steps = false;
  };

  void attempt_lock(const std::string& asset, SyncRun& run);
  void run_steps(const std::string& asset, SyncRun& run, std::shared_ptr<storage::HeldLock> held);
  // Ends the sync as a skip on a pool thread, releasing `held` there first when given.
  void skip(const std::string& asset, SyncRun& run, std::optional<std::uint32_t> cut_short,
            std::shared_ptr<storage::HeldLock> held = nullptr);
  void cancel_retry(SyncRun& run, const std::string& asset);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ShutdownReleaseLock> locks_;
  std::unordered_map<std::string, SyncRun> syncs_;
  // The due lock attempts, earliest first.
  std::set<std::pair<base::Clock::MonoTime, std::string>> retries_;
  // Ends the syncs' permit waits at the signal. Declared last: it ends before `shared_` goes.
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace vrel::runtime::serve::controller
