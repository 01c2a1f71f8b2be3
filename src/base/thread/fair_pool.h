// FairPool: a WorkerPool whose threads are shared fairly among its clients (serve gives each
// controller one), so one client's many slow jobs never hold up another client's jobs. Thread-safe.
//
// A client's jobs wait in its own queue, holding no thread, and start in the order it submitted
// them. A thread that comes free goes to the waiting client that runs the fewest jobs; among
// equals, to the one whose last job started longest ago (round-robin).
//
// Bounds, and why. Jobs cannot be pre-empted: a thread given to a job that then runs for minutes
// (a slow warehouse query, a child that sleeps) is gone for minutes, and a client that is idle
// when threads come free (its next job is due a second later) finds them all taken when it comes
// back. Ordering the waiting jobs cannot help it; only threads kept free can. So:
//   - at most `max_threads` jobs run at once, one per thread;
//   - the last reserve() threads (an eighth of them, at least one from two threads on, none with
//     one thread) go only to a client that runs no job at that moment. One client therefore runs
//     at most max_threads - reserve() jobs, even when it is the only one with work (all other
//     work is conserved), and all threads are busy only while more than reserve() clients run
//     jobs (each grant past max_threads - reserve() makes one more client run one): until then, a
//     client that runs nothing starts its next job at once, however many slow jobs others have
//     queued or running. Clients that each run a single slow job (many groups of one slow asset
//     each) are equal claims and take turns;
//   - each client's queue has no bound of its own: its owner bounds what it submits (serve: one
//     evaluation per asset at a time).
//
// Ending: a job's stop (a stop_token given with it) ends its wait at once, on the thread that
// requests the stop, without a thread of the pool: its `refused` callback is called instead of the
// job. A client handle that goes, or the pool, refuses the jobs of theirs still waiting. Jobs own
// their inputs and must not throw; `refused` must not block. The pool must outlive every submit; a
// client handle may outlive the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/thread/worker_pool.h"

namespace vrel::base::thread {

class FairPool {
 public:
  using Job = std::function<void()>;
  // Why a job was not run; it was dropped with it.
  enum class Refusal {
    kStopped,   // its stop was requested before it had a thread
    kClosed,    // its client or the pool went first
    kNoThread,  // the pool has no thread and none could be made
  };
  using Refused = std::function<void(Refusal)>;

  class Client;

  // `max_threads` at least one. Threads start as jobs need them, started by the pool (WorkerPool
  // says how) with the signal mask of the thread whose submit started it, and are kept for later
  // jobs.
  explicit FairPool(std::size_t max_threads);
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;
  // Refuses (kClosed) every job still waiting, then lets the jobs that have a thread end and
  // joins the threads.
  ~FairPool();

  // A new client, with no job yet.
  std::shared_ptr<Client> add_client();

  std::size_t max_threads() const { return max_threads_; }
  // The threads kept for clients that run no job.
  std::size_t reserve() const { return reserve_; }
  // Jobs waiting for a thread (those stopped meanwhile not counted), over all clients.
  std::size_t waiting() const;
  // Jobs given a thread and not yet ended.
  std::size_t running() const;
  // Waits at most `limit` until no job holds a thread; true when none does. A bounded wait on a
  // condition: the limit is how long a job may still take, not loop timing.
  bool wait_idle_for(std::chrono::nanoseconds limit) const;

 private:
  struct Core;
  struct Queue;
  struct Waiter;

  const std::size_t max_threads_;
  const std::size_t reserve_;
  std::shared_ptr<Core> core_;
  // Last: destroyed first, so its threads are joined while the rest is still there.
  WorkerPool threads_;
};

// One client of a FairPool: its jobs and the threads they hold are counted together.
class FairPool::Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Refuses (kClosed) its jobs still waiting; those running go on.
  ~Client();

  // Queues `job` behind this client's earlier jobs. Exactly one of the two is called: `job`, on a
  // pool thread once its turn has come, or `refused`: on the thread that requests `stop` first
  // (on this one when it was requested before the call), or with kClosed or kNoThread. Any
  // thread, also from a job or from `refused` of another client.
  void submit(std::stop_token stop, Job job, Refused refused);

 private:
  friend class FairPool;
  Client(std::shared_ptr<Core> core, std::shared_ptr<Queue> queue)
      : core_(std::move(core)), queue_(std::move(queue)) {}

  std::shared_ptr<Core> core_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace vrel::base::thread
