// TaskPool: threads that run serve's tasks for every controller of a run, at most a fixed number
// at once, so ten thousand controllers never mean ten thousand threads; a run has one pool for
// evaluations and one for syncs, and joins both when it ends. Thread-safe; jobs own their inputs
// and must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrel::runtime::serve::controller {

class TaskPool;

// The two pools of a serve run; they must outlive its controllers, and the task bodies and the
// clock the controllers were given must outlive them.
struct TaskPools {
  TaskPool* evaluations = nullptr;
  TaskPool* syncs = nullptr;
};

class TaskPool {
 public:
  // Threads are started as jobs need them, `max_threads` at most; each then stays for later
  // jobs.
  explicit TaskPool(std::size_t max_threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every job still queued, then joins the threads.
  ~TaskPool();

  // As many at once as evaluate_all runs, so serve converges as fast as it does; syncs share the
  // bound, so a run never needs more threads (and step watchers) than the machine can give.
  static constexpr std::size_t kMaxThreads = 512;

  // Queues `job`; it runs on a pool thread in submission order as threads come free. False when
  // the pool has no thread and none can be made: the job is not queued.
  bool submit(std::function<void()> job);

  // Threads start with the signal mask of the thread that submits (serve's block SIGINT and
  // SIGTERM). The queue has no bound of its own: each job is one task of one asset, and an asset
  // has at most one evaluation and one sync at a time.

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vrel::runtime::serve::controller
