// StartGate: a gate that closes once, for good, and that work is started through, so that
// whatever started did so before the close and nothing starts after it: the decision to start
// and the start itself happen under the gate. The close takes effect the moment close() is
// called, ahead of every start still waiting to pass (however many), and close() then waits for
// the one start under way. A handle: copies share one gate. Thread-safe; hold it only for
// something short (a process spawn), since close() waits for it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vrel::base {

class StartGate {
 public:
  StartGate() : state_(std::make_shared<State>()) {}

  // Runs `start` unless the gate is closed, holding it meanwhile; false when closed (`start` did
  // not run). A call that finds the gate closed returns at once, without waiting for a start
  // under way.
  template <class F>
  bool pass(F&& start) const {
    if (state_->closed.load()) return false;
    std::lock_guard lock(state_->mutex);
    // Looked at again under the lock: a close() that came while this call waited for it wins.
    if (state_->closed.load()) return false;
    std::forward<F>(start)();
    return true;
  }

  // From now on nothing passes; returns once the start under way, if any, has ended. The flag is
  // set before the lock is taken: the lock is not fair, so a close() that had to win it first
  // would let every start that waits for it run ahead. Later calls do nothing.
  void close() const {
    state_->closed.store(true);
    std::lock_guard lock(state_->mutex);
  }

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vrel::base
