// The clock seam: deadline arithmetic that saturates, and the one stop-aware wait on either
// clock: the real one sleeps on the operating system, a manual one until advance() reaches the
// deadline, and both end at once on a stop request or a condition made true.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "support/eventually.h"

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::hours;
using std::chrono::seconds;
using vrel::testing::eventually;

TEST(DeadlineTest, SaturatesToNoDeadline) {
  const ManualClock clock;
  const auto now = clock.monotonic();
  EXPECT_EQ(deadline_after(clock, 90, 500),
            now + std::chrono::seconds(90) + std::chrono::nanoseconds(500));
  EXPECT_EQ(deadline_after(clock, 0), now);
  EXPECT_EQ(deadline_after(clock, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_EQ(deadline_after(clock, 9'223'372'036, 999'999'999), std::nullopt);
}

TEST(WaitUntilTest, AManualClockWakesItsSleeperWhenTimeReachesTheDeadline) {
  ManualClock clock;
  const auto deadline = clock.monotonic() + seconds(10);
  std::atomic<bool> returned = false;
  std::optional<bool> reached;
  std::thread sleeper([&] {
    reached = wait_until(clock, deadline, {});
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(seconds(9));
  // Still short of the deadline: the sleeper is still registered, whatever the scheduling.
  EXPECT_FALSE(returned.load());
  clock.advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(reached, true);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_GE(clock.monotonic(), deadline);
}

TEST(WaitUntilTest, AStopRequestEndsTheWaitOnEitherClock) {
  ManualClock manual;
  struct Case {
    const char* name;
    const Clock* clock;
    Clock::MonoTime deadline;
  };
  const Case cases[] = {
      {"manual", &manual, manual.monotonic() + hours(1)},
      {"real, an hour off", &system_clock(), system_clock().monotonic() + hours(1)},
      {"real, the end of time", &system_clock(), Clock::MonoTime::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::atomic<bool> started = false;
    std::optional<bool> reached;
    std::thread sleeper([&] {
      started = true;
      reached = wait_until(*c.clock, c.deadline, stop.get_token());
    });
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(reached, false);

    // Already stopped: false at once, even with the deadline passed.
    EXPECT_FALSE(wait_until(*c.clock, c.deadline, stop.get_token()));
    EXPECT_FALSE(wait_until(*c.clock, c.clock->monotonic(), stop.get_token()));
  }
  EXPECT_EQ(manual.sleepers(), 0u);
}

TEST(WaitUntilTest, ADeadlineThatHasComeReturnsAtOnce) {
  ManualClock manual;
  const Clock* clocks[] = {&manual, &system_clock()};
  for (const Clock* clock : clocks) {
    const auto now = clock->monotonic();
    EXPECT_TRUE(wait_until(*clock, now, {}));
    EXPECT_TRUE(wait_until(*clock, now - seconds(1), {}));
    EXPECT_TRUE(wait_until(*clock, Clock::MonoTime::min(), {}));
  }
  // A short real wait ends by itself, no earlier than its deadline.
  const auto deadline = system_clock().monotonic() + std::chrono::milliseconds(1);
  EXPECT_TRUE(wait_until(system_clock(), deadline, {}));
  EXPECT_GE(system_clock().monotonic(), deadline);
}

TEST(WaitUntilTest, TheConditionFormWakesOnTheConditionTheDeadlineOrTheStop) {
  ManualClock manual;
  const Clock* clocks[] = {&manual, &system_clock()};
  for (const Clock* clock : clocks) {
    SCOPED_TRACE(clock == &manual ? "manual" : "real");
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    std::optional<bool> result;
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      result =
          wait_until(*clock, cv, lock, clock->monotonic() + hours(1), {}, [&] { return ready; });
    });
    {
      std::lock_guard guard(mutex);
      ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(result, true);
  }

  // The deadline and the stop end it with the condition still false.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<bool> result;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result =
        wait_until(manual, cv, lock, manual.monotonic() + seconds(5), {}, [] { return false; });
  });
  EXPECT_TRUE(eventually([&] { return manual.sleepers() == 1; }));
  manual.advance(seconds(5));
  waiter.join();
  EXPECT_EQ(result, false);

  std::stop_source stop;
  stop.request_stop();
  std::unique_lock lock(mutex);
  EXPECT_FALSE(wait_until(system_clock(), cv, lock, Clock::MonoTime::max(), stop.get_token(),
                          [] { return false; }));
}

// A notifier may move the clock and change the condition from any thread, many times over: no
// wake-up is lost between a waiter's look and its sleep.
TEST(WaitUntilTest, NoWakeUpIsLostWhileTimeMovesInSteps) {
  ManualClock clock;
  constexpr int kSteps = 200;
  const auto start = clock.monotonic();
  std::stop_source watchdog;
  std::atomic<int> reached = 0;
  std::thread waiter([&] {
    for (int i = 1; i <= kSteps; ++i) {
      if (!wait_until(clock, start + seconds(i), watchdog.get_token())) return;
      ++reached;
    }
  });
  for (int i = 0; i < kSteps; ++i) {
    // Sometimes before the waiter sleeps again, sometimes after.
    if (i % 2 == 0) {
      EXPECT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    }
    clock.advance(seconds(1));
  }
  const bool all = eventually([&] { return reached.load() == kSteps; });
  watchdog.request_stop();
  waiter.join();
  EXPECT_TRUE(all) << reached.load();
}

// Threads that are never joined (the lock renewer's) may read the real clock while the process
// exits, after the static destructors have run: it is never destroyed.
TEST(SystemClockTest, OutlivesTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the clock's first use, so it runs after what that use registers.
        std::atexit([] {
          const Clock& clock = system_clock();
          (void)clock.now();
          (void)wait_until(clock, clock.monotonic(), {});
        });
        (void)system_clock().monotonic();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
