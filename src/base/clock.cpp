#include "base/clock.h"

#include <algorithm>
#include <limits>

namespace vrel::base {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   MonoTime deadline, std::stop_token stop,
                   const std::function<bool()>& ready) const override {
    // The deadline is an absolute time on the clock the wait itself reads: nothing is added to
    // it, so a deadline at the end of time cannot overflow.
    if (deadline == MonoTime::max()) return cv.wait(lock, std::move(stop), ready);
    return cv.wait_until(lock, std::move(stop), deadline, ready);
  }
};

}  // namespace

const Clock& system_clock() {
  // Never destroyed: threads that are never joined (the lock renewer's) and calls made from
  // static destructors may still read it while the process exits.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

bool wait_until(const Clock& clock, Clock::MonoTime deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Nothing notifies `cv`: only the deadline or the stop ends the wait.
  wait_until(clock, cv, lock, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

void move_on_to(std::atomic<Clock::MonoTime>& instant, Clock::MonoTime now) {
  auto seen = instant.load();
  while (seen < now && !instant.compare_exchange_weak(seen, now)) {
  }
}

std::optional<Clock::MonoTime> deadline_after(const Clock& clock, std::uint64_t seconds,
                                              std::uint32_t nanos) {
  using Rep = Clock::MonoTime::duration::rep;
  using Period = Clock::MonoTime::duration::period;
  static_assert(Period::num == 1 && Period::den == 1'000'000'000, "nanosecond steady clock");
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep now = clock.monotonic().time_since_epoch().count();
  if (now < 0 || seconds > static_cast<std::uint64_t>(kMax / 1'000'000'000)) return std::nullopt;
  const Rep length = static_cast<Rep>(seconds) * 1'000'000'000;
  if (length > kMax - static_cast<Rep>(nanos)) return std::nullopt;
  const Rep total = length + static_cast<Rep>(nanos);
  if (total > kMax - now) return std::nullopt;
  return Clock::MonoTime{Clock::MonoTime::duration{now + total}};
}

Clock::WallTime ManualClock::now() const {
  std::lock_guard guard(mutex_);
  return wall_;
}

Clock::MonoTime ManualClock::monotonic() const {
  std::lock_guard guard(mutex_);
  return mono_;
}

bool ManualClock::sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                              MonoTime deadline, std::stop_token stop,
                              const std::function<bool()>& ready) const {
  // One stop source wakes the sleep for both reasons: the caller's stop (relayed) and advance()
  // reaching the deadline. condition_variable_any's own stop handling then rules out a lost
  // wake-up between the caller's last look and the sleep.
  std::stop_source wake;
  std::stop_callback relay(stop, [&wake] { wake.request_stop(); });
  Sleeper sleeper{deadline, &wake};
  {
    std::lock_guard guard(mutex_);
    if (mono_ >= deadline) wake.request_stop();
    sleepers_.push_back(&sleeper);
  }
  cv.wait(lock, wake.get_token(), ready);
  {
    // Once out of the list, advance() no longer touches `wake`.
    std::lock_guard guard(mutex_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
  }
  return ready();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard guard(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
  for (Sleeper* sleeper : sleepers_) {
    if (mono_ >= sleeper->deadline) sleeper->wake->request_stop();
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard guard(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard guard(mutex_);
  return sleepers_.size();
}

std::optional<Clock::MonoTime> ManualClock::next_wake() const {
  std::lock_guard guard(mutex_);
  std::optional<MonoTime> earliest;
  for (const Sleeper* sleeper : sleepers_) {
    if (!earliest || sleeper->deadline < *earliest) earliest = sleeper->deadline;
  }
  return earliest;
}

}  // namespace vrel::base
