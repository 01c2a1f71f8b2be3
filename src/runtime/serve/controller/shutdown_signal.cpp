/*
 * Implements a one-way shutdown signal whose copies and subscriptions share a single State through
 * shared pointers. subscribe() files a callback under the state's mutex, or runs it at once once
 * the signal was given; trigger() closes the steps gate, stamps the instant, stops the token, then
 * runs and clears the callbacks under that same mutex. Instants stored as MonoTime::min() read
 * back as none.
 */
#include "runtime/serve/controller/shutdown_signal.h"

#include <utility>

namespace vrel::runtime::serve::controller {

ShutdownSignal::Subscription& ShutdownSignal::Subscription::operator=(
    Subscription&& other) noexcept {
  // Guards self-move: reset() would otherwise drop the very state about to be taken.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void ShutdownSignal::Subscription::reset() {
  if (!state_) return;
  // Taken under the signal's lock, so a trigger() that is running callbacks has finished with
  // this one before the subscriber's queue can go away.
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id_);
  state_.reset();
}

ShutdownSignal::ShutdownSignal(const base::Clock& clock)
    : state_(std::make_shared<Subscription::State>(clock)) {}

ShutdownSignal::Subscription ShutdownSignal::subscribe(std::function<void()> on_shutdown) const {
  std::lock_guard lock(state_->mutex);
  if (state_->triggered) {
    // Runs under the mutex, so a callback that subscribed or reset a subscription would deadlock.
    on_shutdown();
    return Subscription();
  }
  // Ids only grow, so the map runs callbacks in subscription order.
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(on_shutdown));
  return Subscription(state_, id);
}

void ShutdownSignal::trigger() const {
  // Outside the lock: a step being spawned is waited for, and nothing spawned takes the lock.
  state_->steps.close();
  std::lock_guard lock(state_->mutex);
  if (state_->triggered) return;
  state_->triggered = true;
  // Stamped before request_stop(), so any thread seeing the stop reads the instant.
  state_->given_at = state_->clock->monotonic();
  state_->given.request_stop();
  for (auto& [id, callback] : state_->callbacks) callback();
  state_->callbacks.clear();
}

std::stop_token ShutdownSignal::token() const { return state_->given.get_token(); }

base::StartGate ShutdownSignal::steps_gate() const { return state_->steps; }

std::optional<base::Clock::MonoTime> ShutdownSignal::given_at() const {
  const auto at = state_->given_at.load();
  if (at == base::Clock::MonoTime::min()) return std::nullopt;
  return at;
}

const base::Clock& ShutdownSignal::clock() const { return *state_->clock; }

void ShutdownSignal::answered() const {
  base::move_on_to(state_->last_answer, state_->clock->monotonic());
}

std::optional<base::Clock::MonoTime> ShutdownSignal::last_answer() const {
  const auto at = state_->last_answer.load();
  if (at == base::Clock::MonoTime::min()) return std::nullopt;
  return at;
}

bool ShutdownSignal::triggered() const {
  std::lock_guard lock(state_->mutex);
  return state_->triggered;
}

}  // namespace vrel::runtime::serve::controller
