// run_blocking: runs one blocking warehouse call on a thread of its own so the caller can stop
// waiting for it (stop request or deadline) without being able to interrupt the call itself.
// The task must own everything it uses: when the caller gives up it runs on, and its result is
// dropped when it ends. A task that takes a std::stop_token learns that the caller gave up, so
// work it has not started yet (another poll, the next statement) need not be done.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection {

namespace detail {

// The meeting point of a waiting caller and the thread that runs its task.
class Handoff {
 public:
  // Runs `store` under the lock, then wakes the waiter.
  template <class Store>
  void finish(Store&& store) {
    {
      std::lock_guard lock(mutex_);
      store();
      done_ = true;
    }
    ready_.notify_all();
  }
  // True once finish has run; false when the caller's stop request or deadline came first.
  bool wait(const StopWhen& when);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
};

ConnectionError abandoned_error(const StopWhen& when);
// True when the stop was requested or the deadline has passed.
bool gave_up_already(const StopWhen& when);

}  // namespace detail

// Returns the task's result unchanged, or ConnectionError kAbandoned when the caller stops
// waiting first; the token handed to the task is stopped at that moment. A caller that has
// already given up gets kAbandoned at once and the task never runs. A caller that can
// neither be stopped nor time out runs the task itself, with a token that never stops.
template <class Task>
requires std::is_invocable_v<Task&, std::stop_token> std::invoke_result_t<Task&, std::stop_token>
run_blocking(Task task, const StopWhen& when) {
  using Outcome = std::invoke_result_t<Task&, std::stop_token>;
  if (!when.stop.stop_possible() && !when.deadline) return task(std::stop_token{});
  // Nobody waits for work that would start after the caller gave up: none is started.
  if (detail::gave_up_already(when)) return base::Err{detail::abandoned_error(when)};

  struct Shared {
    detail::Handoff handoff;
    std::optional<Outcome> outcome;
    std::stop_source given_up;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, task = std::move(task)]() mutable {
    Outcome outcome = task(shared->given_up.get_token());
    shared->handoff.finish([&] { shared->outcome.emplace(std::move(outcome)); });
  }).detach();
  if (!shared->handoff.wait(when)) {
    shared->given_up.request_stop();
    return base::Err{detail::abandoned_error(when)};
  }
  return std::move(*shared->outcome);
}

// The same for a task that does not look at the caller giving up.
template <class Task>
requires(std::is_invocable_v<Task&> && !std::is_invocable_v<Task&, std::stop_token>)
    std::invoke_result_t<Task&> run_blocking(Task task, const StopWhen& when) {
  return run_blocking([task = std::move(task)](std::stop_token) mutable { return task(); }, when);
}

}  // namespace vrel::runtime::kind::connection
