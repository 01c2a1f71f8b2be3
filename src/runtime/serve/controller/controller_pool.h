// ControllerPool: the one way serve's controllers run: in turns on a few threads shared by all of
// them, rather than on a thread each. A controller's turn runs when something reaches its queue
// or its timer fires, so a converged controller costs no thread and no wake-up, and a draining
// one costs none while it waits for its syncs. Threads: `threads` workers (turns never wait for
// tasks, so a few serve any number of controllers) and one timer thread. start() and the
// handles' calls on one thread (serve's), abort() and wake() on any; the pool must outlive every
// handle it gave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread/idle_threads.h"
#include "base/timer_queue.h"
#include "runtime/serve/controller/controller.h"

namespace vrel::runtime::serve::controller {

// How a controller's run ended: success, its ServeError, or an exception out of a turn (the text
// of the exception).
using ControllerEnd = std::variant<std::monostate, error::ServeError, state::AbnormalEnd>;

class PooledController;

class ControllerPool {
 public:
  // `threads` run turns at once (at least one). Timers are read on `clock`, which must be the
  // controllers' own. The threads get the signal mask of the calling thread.
  explicit ControllerPool(std::size_t threads, const base::Clock& clock = base::system_clock());
  ControllerPool(const ControllerPool&) = delete;
  ControllerPool& operator=(const ControllerPool&) = delete;
  ~ControllerPool();

  // Builds the controller and queues its first turn. Fails only when the pool has no thread.
  base::Result<std::unique_ptr<PooledController>, std::string> start(ControllerArgs args);

 private:
  friend class PooledController;
  enum class SlotState { kIdle, kQueued, kRunning, kEnded };
  struct Slot {
    explicit Slot(ControllerArgs args) : controller(std::move(args)) {}
    Controller controller;
    // The rest under the pool's mutex.
    SlotState state = SlotState::kIdle;
    // Something was posted while a turn ran: another turn follows at once.
    bool posted = false;
    std::optional<base::Clock::MonoTime> timer;
    std::optional<ControllerEnd> end;
  };
  using Lock = std::unique_lock<std::mutex>;

  void work();
  void run_timers();
  void on_post(Slot& slot);
  // With the lock held: the slot's turn is queued unless one is queued or running.
  void make_ready(Slot& slot);
  // With the lock held: an idle worker wakes for the turn just queued, unless one is waking.
  void wake_one();
  void cancel_timer(Slot& slot);
  void end(Slot& slot, ControllerEnd how);

  const base::Clock* clock_;
  std::mutex mutex_;
  // Workers waiting for a queued turn; one is woken for each (and all for the end), with the lock
  // held, by a task's post or by the timer thread making hundreds of controllers ready at once.
  base::thread::IdleThreads idle_;
  std::condition_variable_any timers_changed_;
  std::condition_variable_any slot_ended_;
  // Bounded by the controllers: a slot is queued at most once.
  std::deque<Slot*> ready_;
  // At most one timer per slot (Slot::timer).
  base::TimerQueue<Slot*> timers_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

// One controller of a ControllerPool, as serve holds it.
class PooledController {
 public:
  PooledController(const PooledController&) = delete;
  PooledController& operator=(const PooledController&) = delete;
  // Aborts a controller that has not ended and waits for its end.
  ~PooledController();

  // True once the controller has shut down (or its turn threw); waits at most `timeout` of real
  // time, whatever the pool's clock (a shutdown's grace is the user's, not a test clock's).
  bool wait_for(std::chrono::nanoseconds timeout);
  // Controller::abort().
  void abort();
  // Controller::wake().
  void wake();
  // Waits for the end without limit and tells how it ended; call once.
  ControllerEnd join();

 private:
  friend class ControllerPool;
  PooledController(ControllerPool& pool, std::unique_ptr<ControllerPool::Slot> slot)
      : pool_(&pool), slot_(std::move(slot)) {}

  ControllerPool* pool_;
  std::unique_ptr<ControllerPool::Slot> slot_;
};

}  // namespace vrel::runtime::serve::controller
