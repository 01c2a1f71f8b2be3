// run_blocking: runs one blocking warehouse call on a thread of its own so the caller can stop
// waiting for it (stop request or deadline) without being able to interrupt the call itself.
// The task must own everything it uses: when the caller gives up it runs on, and its result is
// dropped when it ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

}  // namespace detail

// Returns the task's result unchanged, or ConnectionError kAbandoned when the caller stops
// waiting first. A caller that can neither be stopped nor time out runs the task itself.
template <class Task>
requires std::is_invocable_v<Task&> std::invoke_result_t<Task&> run_blocking(Task task,
                                                                             const StopWhen& when) {
  using Outcome = std::invoke_result_t<Task&>;
  if (!when.stop.stop_possible() && !when.deadline) return task();

  struct Shared {
    detail::Handoff handoff;
    std::optional<Outcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, task = std::move(task)]() mutable {
    Outcome outcome = task();
    shared->handoff.finish([&] { shared->outcome.emplace(std::move(outcome)); });
  }).detach();
  if (!shared->handoff.wait(when)) return base::Err{detail::abandoned_error(when)};
  return std::move(*shared->outcome);
}

}  // namespace vrel::runtime::kind::connection
