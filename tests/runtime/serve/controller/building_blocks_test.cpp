// The controller's building blocks on their own: the event queue's order and deadline, the
// semaphore's permits and cancellation, the shutdown signal's subscriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "runtime/serve/controller/cancellable_semaphore.h"
#include "runtime/serve/controller/event_queue.h"
#include "runtime/serve/controller/shutdown_signal.h"
#include "support/eventually.h"

namespace vrel::runtime::serve::controller {
namespace {

using std::chrono::seconds;

TEST(EventQueueTest, EventsComeInPostedOrderAndTheDeadlineIsReadOnTheClock) {
  base::ManualClock clock;
  EventQueue<std::string> queue(clock);
  const auto deadline = clock.monotonic() + seconds(60);

  // Events win over a deadline that has not come.
  queue.post("a");
  queue.post("b");
  EXPECT_EQ(queue.wait_until(deadline), "a");
  EXPECT_EQ(queue.wait_until(std::nullopt), "b");
  EXPECT_TRUE(queue.empty());

  // A deadline that has come on the clock ends the wait without an event.
  clock.advance(seconds(60));
  EXPECT_EQ(queue.wait_until(deadline), std::nullopt);
  EXPECT_EQ(queue.wait_until(clock.monotonic() - seconds(1)), std::nullopt);
}

TEST(EventQueueTest, AWaiterWakesForAPostFromAnotherThread) {
  base::ManualClock clock;
  EventQueue<int> queue(clock);
  std::optional<int> got;
  // A deadline an hour off on a clock that never moves: only the post can end this wait.
  std::thread waiter([&] { got = queue.wait_until(clock.monotonic() + std::chrono::hours(1)); });
  queue.post(7);
  waiter.join();
  EXPECT_EQ(got, 7);

  std::thread unbounded([&] { got = queue.wait_until(std::nullopt); });
  queue.post(8);
  unbounded.join();
  EXPECT_EQ(got, 8);
}

TEST(CancellableSemaphoreTest, PermitsComeBackWhenTheirGuardsGo) {
  auto semaphore = CancellableSemaphore::create(2);
  std::stop_source never;
  auto first = semaphore->acquire(never.get_token());
  auto second = semaphore->acquire(never.get_token());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(semaphore->available(), 0u);

  // A waiter gets the permit that a finished holder gives back.
  std::optional<CancellableSemaphore::Permit> third;
  std::thread waiter([&] { third = semaphore->acquire(never.get_token()); });
  first.reset();
  waiter.join();
  EXPECT_TRUE(third.has_value());

  // A moved permit is given back once, by its new owner; a permit outlives its semaphore's
  // other owners.
  auto moved = std::move(*third);
  third.reset();
  EXPECT_EQ(semaphore->available(), 0u);
  std::weak_ptr<CancellableSemaphore> weak = semaphore;
  semaphore.reset();
  EXPECT_FALSE(weak.expired());
  { auto gone = std::move(moved); }
  second.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(CancellableSemaphoreTest, AStopEndsAWaitWithoutAPermitAndZeroCountsAsOne) {
  auto semaphore = CancellableSemaphore::create(0);
  std::stop_source stop;
  auto held = semaphore->acquire(stop.get_token());
  ASSERT_TRUE(held.has_value());

  std::optional<CancellableSemaphore::Permit> waited;
  bool returned = false;
  std::thread waiter([&] {
    waited = semaphore->acquire(stop.get_token());
    returned = true;
  });
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(waited.has_value());
  held.reset();
  EXPECT_EQ(semaphore->available(), 1u);
}

TEST(ShutdownSignalTest, EverySubscriberHearsTheSignalOnce) {
  ShutdownSignal signal;
  std::vector<std::string> heard;
  auto a = signal.subscribe([&] { heard.push_back("a"); });
  auto b = signal.subscribe([&] { heard.push_back("b"); });
  {
    auto gone = signal.subscribe([&] { heard.push_back("gone"); });
  }
  ShutdownSignal copy = signal;  // a copy is the same signal
  EXPECT_FALSE(copy.triggered());
  copy.trigger();
  signal.trigger();
  EXPECT_TRUE(signal.triggered());
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));

  // A late subscriber hears it at once.
  auto late = signal.subscribe([&] { heard.push_back("late"); });
  EXPECT_EQ(heard.back(), "late");
}

}  // namespace
}  // namespace vrel::runtime::serve::controller
