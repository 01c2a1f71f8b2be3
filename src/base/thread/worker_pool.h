// WorkerPool: a fixed bound of threads that run queued jobs in submission order, and the one
// bound (kMaxWorkerThreads) of every pool the library runs. Thread-safe; the owner closes it.
//
// Bounds: at most `max_threads` threads run jobs, started only as jobs need them (or all on the
// first job, when asked) and kept for later jobs, so ten thousand jobs never mean ten thousand
// threads; at most `max_queued` jobs waiting for a thread (no bound unless given: a caller whose
// jobs are bounded elsewhere, one per asset say, needs none). A pool that starts its threads as
// needed, with more than one, has one thread more, its starter (below). Threads start with the
// signal mask of the thread whose submit started the pool, so a pool started with signals blocked
// never takes them.
//
// Who starts a thread: the first submit starts the first thread (and the starter), at once, under
// the pool's lock: nothing else waits for it then. After that a submit only queues its job and,
// when the idle and starting threads are fewer than the jobs waiting, wakes the starter, which
// starts the threads they need outside the lock. Starting a thread maps its stack, which waits for
// the process's memory map, and on a machine loaded with hundreds of children being spawned that
// can take long: so a caller that queues hundreds of jobs (a serve controller's turn) never waits
// for a start, nor does any thread of the pool that wants the lock meanwhile.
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
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread/idle_threads.h"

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
  // thread that fails leaves the job to the threads there are (kNoThread only when there is none).
  // Once closed with kRun, a job is still taken while a thread remains to run it (a running job
  // may queue a follow-up); the jobs that wait at the close still get the threads they need, as
  // they would have before it, but then no thread is started.
  Result<void, SubmitRefused> try_submit(Job job);
  // try_submit, telling only whether the job was queued.
  bool submit(Job job) { return try_submit(std::move(job)).ok(); }

  // Ends the pool: each thread ends once the queue is empty. With kRun the queued jobs still run,
  // on the threads they need (and a running job may still queue a follow-up), and then no thread
  // starts any more; with kDrop they are dropped (destroyed outside the pool's lock), no thread
  // starts any more and every later submit is refused. The number dropped; none when the pool was
  // closed before. Any thread.
  std::optional<std::size_t> close(Queued queued);

  // Waits at most `limit` until no job is queued or running; true when none is. Call after
  // close(kDrop), or the queue may keep filling. A bounded wait on a condition: the limit is how
  // long a job may still take, not loop timing.
  bool wait_idle_for(std::chrono::nanoseconds limit);

  // The most jobs it runs at once, one a thread, as made.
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
  // The starter's loop: starts the threads that the jobs waiting need, until the pool is closed
  // and the jobs waiting then have theirs.
  void start_needed();
  // Under `mutex_`, on the first submit: the first thread, or all of them (kAllAtFirst), and the
  // starter when the pool has one; false when no thread could be made, with the system's text in
  // `error`.
  bool start_first(std::string& error);
  // Under `mutex_`: how many threads the jobs waiting need beside the idle and starting ones, now
  // counted as starting and to be listed; the starter starts them.
  std::size_t claim_starts();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const ThreadStart start_;
  std::mutex mutex_;
  // Threads waiting for a job; one is woken for each job queued (and all for the close).
  IdleThreads idle_;
  // Signalled when the last job running ends, for wait_idle_for.
  std::condition_variable idle_cv_;
  // Wakes the starter when asleep: a thread more is needed, or the pool closed.
  std::counting_semaphore<> start_wanted_{0};
  std::deque<Job> jobs_;
  // Threads running a job, and not yet returned (those claimed and still being started included).
  std::size_t running_ = 0;
  std::size_t live_ = 0;
  // Threads claimed that have not yet taken the lock in their loop (each will take a job), and
  // of those, the ones the starter has yet to list in `threads_`.
  std::size_t starting_ = 0;
  std::size_t unlisted_ = 0;
  // The starter waits for a permit of `start_wanted_`, none given yet.
  bool starter_asleep_ = false;
  bool closed_ = false;
  bool dropping_ = false;
  std::stop_source cancel_;
  // Changed under the lock, by the first submit and the starter only, and no more once the
  // starter has ended, so join() reads it without the lock then. Its capacity covers the threads
  // claimed, so listing one never throws.
  std::vector<std::thread> threads_;
  // Set by the first submit, under the lock; none in a pool that starts all its threads at first
  // or has only one.
  std::thread starter_;
};

}  // namespace vrel::base::thread
