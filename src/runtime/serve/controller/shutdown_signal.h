// ShutdownSignal: the one-way signal with which serve tells its controllers to shut down, and the
// run's watch of its stores at shutdown (when they last answered a call made then), which every
// controller's ShutdownDeadline reads. A handle: copies share one signal. Each controller
// subscribes a callback that posts to its own queue. Thread-safe; callbacks run on the thread that
// gives the signal (or that subscribes after it was given) and must only post, never block or
// subscribe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/start_gate.h"

namespace vrel::runtime::serve::controller {

class ShutdownSignal {
 public:
  // Ends its callback's subscription when it goes; after that the callback is never called.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class ShutdownSignal;
    struct State;
    Subscription(std::shared_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Its instants are read on `clock`, which must outlive every copy: the user's real time unless
  // a test gives its own.
  explicit ShutdownSignal(const base::Clock& clock = base::system_clock());

  // `on_shutdown` runs once: when the signal is given, or now when it was given already.
  [[nodiscard]] Subscription subscribe(std::function<void()> on_shutdown) const;
  // Gives the signal; later calls do nothing. The steps' gate is closed first (waiting for the one
  // step being spawned through it, if any), then the instant is taken, then the token is stopped,
  // then the callbacks run.
  void trigger() const;
  bool triggered() const;
  // When the signal was given, on clock()'s monotonic scale; none before. Set before the token
  // stops: whoever sees the stop sees the instant.
  std::optional<base::Clock::MonoTime> given_at() const;
  // A store answered a call made at shutdown (a lock's release, a readiness flag's write, a
  // suspension record's) now: an answer to any controller's call shows the stores answer, so a
  // call that waits behind others for a thread or a connection is not given up while they are
  // served.
  void answered() const;
  // When the stores last answered such a call, on clock(); none before the first answer.
  std::optional<base::Clock::MonoTime> last_answer() const;
  const base::Clock& clock() const;
  // Stopped the moment the signal is given, for work that must not start once it is: a task
  // that finds a pool thread while the callbacks are still being run sees it at once.
  std::stop_token token() const;
  // Closed the moment the signal is given: the first step of a sync is spawned through it, so
  // none starts after the signal, however close the two come.
  base::StartGate steps_gate() const;

 private:
  std::shared_ptr<Subscription::State> state_;
};

struct ShutdownSignal::Subscription::State {
  explicit State(const base::Clock& clock) : clock(&clock) {}
  const base::Clock* clock;
  std::mutex mutex;
  bool triggered = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::stop_source given;
  std::atomic<base::Clock::MonoTime> given_at{base::Clock::MonoTime::min()};
  std::atomic<base::Clock::MonoTime> last_answer{base::Clock::MonoTime::min()};
  base::StartGate steps;
};

}  // namespace vrel::runtime::serve::controller
