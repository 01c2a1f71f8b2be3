// TaskPool: the threads that run serve's evaluation tasks for every controller of the process, at
// most a fixed number at once, so ten thousand controllers never mean ten thousand threads.
// Thread-safe; jobs own their inputs and must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vrel::runtime::serve::controller {

class TaskPool {
 public:
  // Threads are started as jobs need them, `max_threads` at most; each then stays for later
  // jobs.
  explicit TaskPool(std::size_t max_threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every job still queued, then joins the threads.
  ~TaskPool();

  // Queues `job`; it runs on a pool thread in submission order as threads come free. False when
  // the pool has no thread and none can be made: the job is not queued.
  bool submit(std::function<void()> job);

  // The pool of serve's controllers, as many threads as evaluate_all uses. Never destroyed; its
  // threads get the signal mask of the thread that starts them (serve's block SIGINT and SIGTERM).
  static TaskPool& shared();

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
