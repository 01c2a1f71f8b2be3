// WorkerPool: a fixed bound of threads that run queued jobs in submission order, and the one
// bound (kMaxWorkerThreads) of every pool the library runs. Thread-safe; the owner closes it.
//
// Bounds: at most `max_threads` threads, started only as jobs need them (or all on the first job,
// when asked) and kept for later jobs, so ten thousand jobs never mean ten thousand threads; at
// most `max_queued` jobs waiting for a thread (no bound unless given: a caller whose jobs are
// bounded elsewhere, one per asset say, needs none). Threads start with the signal mask of the
// thread that submits, so a pool started with signals blocked never takes them.
//
// Ending: the destructor runs every job still queued and joins the threads (run all, then join).
// An owner that must not wait for queued work calls close(kDrop) first: what waits is dropped,
// cancel() requests the stop of what runs (jobs read stop_token()), and join() returns once the
// jobs in flight have ended. Jobs own their inputs and must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vrel::base::thread {

// The most threads one pool runs at once. Enough that hundreds of jobs blocked on slow peers
// (warehouse queries, child processes) all make progress, so serve converges as fast as an
// on-demand evaluation of everything; few enough that a process running a few pools at once
// (serve's evaluations and syncs) never asks for more threads, stacks and step watchers than a
// machine can give.
inline constexpr std::size_t kMaxWorkerThreads = 512;

// No bound on the jobs waiting for a thread.
inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// Why a job was not queued; the job is dropped with it.
struct SubmitRefused {
  enum class Kind {
    kClosed,    // the pool was closed
    kFull,      // `max_queued` jobs already wait
    kNoThread,  // the pool has no thread and none could be made
  };
  Kind kind = Kind::kClosed;
  // kFull: how many jobs wait.
  std::size_t waiting = 0;
  // kNoThread: the system's text for the thread that could not start.
  std::string detail;
};

class WorkerPool {
 public:
  using Job = std::function<void()>;

  enum class ThreadStart {
    kAsNeeded,    // one more thread only when every one there is busy with an earlier job
    kAllAtFirst,  // all `max_threads` on the first submit
  };
  enum class Queued {
    kRun,   // jobs still queued run before the threads end
    kDrop,  // jobs still queued are dropped, and later submits refused
  };

  // `max_threads` at least one.
  explicit WorkerPool(std::size_t max_threads, std::size_t max_queued = kUnboundedQueue,
                      ThreadStart start = ThreadStart::kAsNeeded);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // close(kRun) unless closed, then join(): every job still queued runs first.
  ~WorkerPool();

  // Queues `job`; it runs on a pool thread in submission order as threads come free. Starting a
  // thread that fails leaves the job to the threads there are. Once closed with kRun, a job is
  // still taken while a thread remains to run it (a running job may queue a follow-up), but no
  // thread is started.
  Result<void, SubmitRefused> try_submit(Job job);
  // try_submit, telling only whether the job was queued.
  bool submit(Job job) { return try_submit(std::move(job)).ok(); }

  // Ends the pool: no thread starts any more, and each ends once the queue is empty. With kRun
  // the queued jobs still run (and a running job may still queue a follow-up); with kDrop they
  // are dropped (destroyed outside the pool's lock) and every later submit is refused. The
  // number dropped; none when the pool was closed before. Any thread.
  std::optional<std::size_t> close(Queued queued);

  // Waits at most `limit` until no job is queued or running; true when none is. Call after
  // close(kDrop), or the queue may keep filling. A bounded wait on a condition: the limit is how
  // long a job may still take, not loop timing.
  bool wait_idle_for(std::chrono::nanoseconds limit);

  // The most threads it runs at once, as made.
  std::size_t max_threads() const { return max_threads_; }

  // Requests the stop of stop_token(): jobs that read it end early. Any thread.
  void cancel() { cancel_.request_stop(); }
  std::stop_token stop_token() const { return cancel_.get_token(); }

  // Joins the threads; call after close(), from a thread that is not one of the pool's. Waits for
  // the jobs they still run (and, after close(kRun), for the queued ones). A second call does
  // nothing.
  void join();

 private:
  void work();
  // Starts threads as `start_` asks; false when the pool has none and none could be made, with
  // the system's text in `error`. Under `mutex_`.
  bool start_threads(std::string& error);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const ThreadStart start_;
  std::mutex mutex_;
  std::condition_variable queued_;
  // Signalled when the last job running ends, for wait_idle_for.
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  // Threads waiting for a job, running one, and not yet returned.
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t live_ = 0;
  bool closed_ = false;
  bool dropping_ = false;
  std::stop_source cancel_;
  // Not changed once `closed_` is set, so join() reads it without the lock.
  std::vector<std::thread> threads_;
};

}  // namespace vrel::base::thread
