// StartGate: a gate that closes once, for good, and that work is started through, so that
// whatever started did so before the close and nothing starts after it: the decision to start
// and the start itself happen under the gate, and close() waits for a start under way. A handle:
// copies share one gate. Thread-safe; hold it only for something short (a process spawn), since
// close() waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vrel::base {

class StartGate {
 public:
  StartGate() : state_(std::make_shared<State>()) {}

  // Runs `start` unless the gate is closed, holding it meanwhile; false when closed (`start` did
  // not run).
  template <class F>
  bool pass(F&& start) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    std::forward<F>(start)();
    return true;
  }

  // From now on nothing passes; returns once a start under way has ended. Later calls do nothing.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

 private:
  struct State {
    std::mutex mutex;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vrel::base
