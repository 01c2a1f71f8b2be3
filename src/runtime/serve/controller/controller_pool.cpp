/*
 * Runs each controller's turns on shared workers. A post or a fired timer makes an idle slot
 * ready, and a worker pops it from ready_ and runs the turn outside the mutex. Afterwards the
 * worker ends the slot, requeues it if something was posted meanwhile, or parks it idle with its
 * next deadline on the timer thread. Every slot field but the controller changes under mutex_, and
 * kEnded is never left.
 */
#include "runtime/serve/controller/controller_pool.h"

#include <algorithm>
#include <system_error>

namespace vrel::runtime::serve::controller {

ControllerPool::ControllerPool(std::size_t threads, const base::Clock& clock) : clock_(&clock) {
  threads = std::max<std::size_t>(threads, 1);
  try {
    // The timer thread starts first; if it cannot, no worker is tried and start() fails.
    timer_thread_ = std::thread([this] { run_timers(); });
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer workers still run every turn; start() refuses when there is none.
  }
}

ControllerPool::~ControllerPool() {
  std::size_t idle = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Idle workers are claimed under the lock and released after it; each wakes, still runs any
    // queued turn, then finds ready_ empty and stopping_ set and returns.
    idle = idle_.claim_all();
  }
  idle_.release(idle);
  timers_changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  if (timer_thread_.joinable()) timer_thread_.join();
}

base::Result<std::unique_ptr<PooledController>, std::string> ControllerPool::start(
    ControllerArgs args) {
  if (workers_.empty() || !timer_thread_.joinable()) {
    return base::Err{std::string("no thread to run controllers on")};
  }
  // The slot is on the heap, so raw stays valid once the handle owns it.
  auto slot = std::make_unique<Slot>(std::move(args));
  Slot* raw = slot.get();
  raw->controller.queue().set_on_post([this, raw] { on_post(*raw); });
  std::unique_ptr<PooledController> handle(new PooledController(*this, std::move(slot)));
  {
    std::lock_guard lock(mutex_);
    make_ready(*raw);
  }
  return handle;
}

void ControllerPool::make_ready(Slot& slot) {
  // A queued or running slot needs no second entry, and an ended one never runs again.
  if (slot.state != SlotState::kIdle) return;
  cancel_timer(slot);
  slot.state = SlotState::kQueued;
  ready_.push_back(&slot);
  wake_one();
}

void ControllerPool::wake_one() { idle_.release(idle_.claim_one()); }

void ControllerPool::cancel_timer(Slot& slot) {
  if (!slot.timer) return;
  timers_.cancel(*slot.timer, &slot);
  slot.timer.reset();
}

void ControllerPool::on_post(Slot& slot) {
  std::lock_guard lock(mutex_);
  // The turn may be past taking events, so the worker requeues the slot when it returns.
  if (slot.state == SlotState::kRunning) {
    slot.posted = true;
  } else {
    // A queued turn takes the event anyway; finish() takes its own from the queue.
    make_ready(slot);
  }
}

void ControllerPool::end(Slot& slot, ControllerEnd how) {
  cancel_timer(slot);
  slot.state = SlotState::kEnded;
  slot.end = std::move(how);
  slot_ended_.notify_all();
}

void ControllerPool::work() {
  Lock lock(mutex_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) return;
      idle_.wait(lock);
      continue;
    }
    Slot& slot = *ready_.front();
    ready_.pop_front();
    slot.state = SlotState::kRunning;
    // Cleared before unlocking, so only posts made during this turn set it.
    slot.posted = false;
    cancel_timer(slot);
    lock.unlock();

    std::optional<Controller::Turn> turn;
    ControllerEnd thrown;
    try {
      turn = slot.controller.turn();
    } catch (...) {
      thrown = state::current_exception_end();
    }

    lock.lock();
    if (!turn) {
      end(slot, std::move(thrown));
      continue;
    }
    switch (turn->end) {
      case Controller::TurnEnd::kEnded:
        end(slot, ControllerEnd{});
        break;
      case Controller::TurnEnd::kWaiting:
        if (slot.posted) {
          slot.state = SlotState::kQueued;
          // Requeued at the back, so a controller that keeps getting events does not starve the
          // others.
          ready_.push_back(&slot);
          wake_one();
        } else {
          slot.state = SlotState::kIdle;
          if (turn->deadline) {
            slot.timer = turn->deadline;
            // The timer thread is woken only when add reports true, to recompute its wait.
            if (timers_.add(*turn->deadline, &slot)) timers_changed_.notify_one();
          }
        }
        break;
    }
  }
}

void ControllerPool::run_timers() {
  Lock lock(mutex_);
  while (const std::optional<Slot*> due =
             timers_.next_due(*clock_, timers_changed_, lock, [this] { return stopping_; })) {
    (*due)->timer.reset();
    make_ready(**due);
  }
}

PooledController::~PooledController() {
  if (!slot_) return;
  abort();
  (void)join();
  // Its tasks may still post (the queue is theirs too); no post may reach the slot once it goes.
  slot_->controller.queue().set_on_post(nullptr);
}

bool PooledController::wait_for(std::chrono::nanoseconds timeout) {
  const base::Clock& clock = base::system_clock();
  const auto now = clock.monotonic();
  // A timeout past the end of the clock's range is none.
  const auto deadline = timeout >= base::Clock::MonoTime::max() - now
                            ? base::Clock::MonoTime::max()
                            : now + std::max(timeout, std::chrono::nanoseconds::zero());
  std::unique_lock lock(pool_->mutex_);
  return base::wait_until(clock, pool_->slot_ended_, lock, deadline, {},
                          [this] { return slot_->end.has_value(); });
}

void PooledController::abort() { slot_->controller.abort(); }

void PooledController::wake() { slot_->controller.wake(); }

ControllerEnd PooledController::join() {
  std::unique_lock lock(pool_->mutex_);
  pool_->slot_ended_.wait(lock, [this] { return slot_->end.has_value(); });
  return std::move(*slot_->end);
}

}  // namespace vrel::runtime::serve::controller
