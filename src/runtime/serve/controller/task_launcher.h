// TaskLauncher: the running evaluate and sync tasks of one controller: evaluations as jobs of a
// TaskPool shared by every controller, syncs on one thread each (a sync may wait long for its
// lock, and must never hold up another asset's). A task owns its inputs, waits for its
// connection permit, runs its body and posts its outcome to the controller's queue as its last
// act (an exception becomes an abnormal end). Called from the controller's thread, except
// abort(), which any thread may call. Its destructor stops and waits for every task, so no task
// outlives the queue, the bodies or the clock it was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "runtime/serve/controller/cancellable_semaphore.h"
#include "runtime/serve/controller/controller_event.h"
#include "runtime/serve/controller/task_pool.h"
#include "runtime/serve/reconciler/evaluate_task.h"
#include "runtime/serve/reconciler/sync_task.h"

namespace vrel::runtime::serve::controller {

// The work of the tasks, apart from their threads: the reconciler's bodies, or fakes in tests.
// Called on the tasks' threads, several at once.
class TaskBodies {
 public:
  virtual ~TaskBodies() = default;
  virtual reconciler::EvaluateOutcome evaluate(const reconciler::EvaluateTaskInput& input,
                                               const reconciler::TaskContext& context) = 0;
  virtual reconciler::SyncOutcome sync(const reconciler::SyncTaskInput& input,
                                       const reconciler::TaskContext& context) = 0;
};

// run_evaluate_task and run_sync_task. Stateless; lives for the whole process.
TaskBodies& reconciler_bodies();

class TaskLauncher {
 public:
  // Evaluations run on `pool` (TaskPool::shared() when null).
  TaskLauncher(ControllerQueue& queue, TaskBodies& bodies, const base::Clock& clock,
               TaskPool* pool = nullptr);
  TaskLauncher(const TaskLauncher&) = delete;
  TaskLauncher& operator=(const TaskLauncher&) = delete;
  ~TaskLauncher();

  // Starts the task of `input.asset`; `permits` (when given) is held from before the body starts
  // until it has returned. The asset must have no running task of the same kind.
  void start_evaluate(reconciler::EvaluateTaskInput input,
                      std::shared_ptr<CancellableSemaphore> permits);
  void start_sync(reconciler::SyncTaskInput input, std::shared_ptr<CancellableSemaphore> permits);

  // The task of `asset` has posted its outcome: a sync's thread is joined (it is ending).
  void evaluate_ended(const std::string& asset);
  void sync_ended(const std::string& asset);

  std::size_t running_syncs() const { return syncs_.size(); }

  // Abandons every running evaluation: each is told to stop (one still queued ends without
  // starting) and waited for. Outcomes they post meanwhile stay in the queue unread.
  void drop_evaluations();

  // Any thread: every task, running or yet to start, is told to stop: steps are killed with their
  // process groups, warehouse calls and conditions give up, sleeps and permit waits end.
  void abort();

 private:
  void wait_for_evaluations();

  ControllerQueue& queue_;
  TaskBodies& bodies_;
  const base::Clock* clock_;
  TaskPool* pool_;
  std::stop_source evaluations_stop_;
  std::stop_source syncs_stop_;
  // Evaluation jobs submitted and not yet past their post; they end on the pool's threads.
  std::mutex evaluations_mutex_;
  std::condition_variable evaluation_ended_;
  std::size_t evaluations_ = 0;
  std::unordered_map<std::string, std::thread> syncs_;
};

}  // namespace vrel::runtime::serve::controller
