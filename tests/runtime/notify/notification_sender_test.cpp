// A run's notifications go through a few threads and a bounded queue: a notifier that never
// answers holds those threads only, what does not fit is dropped with a warning, and shutdown
// drops what waits and stops what is in flight instead of waiting for every delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "runtime/notify/notification_sender.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace vrel::runtime::notify {
namespace {
namespace VREL_UNITY_ID {

// Holds every delivery until released or stopped, counting how many are inside at once and how
// many ended by their stop request (failed, as an aborted exchange fails).
class BlockingNotifier : public Notifier, public vrel::testing::Gate {
 public:
  base::Result<void, NotifyError> notify(const NotifyEvent& event,
                                         std::stop_token stop = {}) override {
    if (!pass(stop)) return base::Err{NotifyError::http("request cancelled")};
    std::lock_guard lock(mutex_);
    delivered_.push_back(event.asset);
    return {};
  }
  std::size_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> delivered_;
};

// Lets every held delivery go when the test ends, also after a failed assertion.
struct ReleaseAtEnd {
  BlockingNotifier& notifier;
  ~ReleaseAtEnd() { notifier.release(); }
};

NotifyEvent failed(std::size_t i) {
  return NotifyEvent::evaluation_failed("asset_" + std::to_string(i), "boom");
}

// The owner's module, under which the sender logs everything.
constexpr std::string_view kTarget = "vrel_core::notification_sender_test";

// "level message field=value ..." of the events logged since the last call, debug left out.
std::vector<std::string> logged() {
  std::vector<std::string> lines;
  for (const auto& event : testing::LogCapture::installed().take()) {
    EXPECT_EQ(event.target, kTarget);
    if (event.level == base::LogLevel::kDebug) continue;
    lines.push_back(std::string(base::log_level_name(event.level)) + " " +
                    event.message_with_fields());
  }
  return lines;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

std::size_t dropped_warnings() {
  return count_starting(logged(), "warn notification dropped, too many waiting");
}

// Runs `sender.shutdown(limit)` on a thread of its own and tells whether it returned within
// the watchdog; a shutdown that hangs is let go by releasing the notifier, so the test fails
// instead of hanging.
bool shutdown_returns(NotificationSender& sender, std::chrono::nanoseconds limit,
                      BlockingNotifier& notifier) {
  auto done = std::async(std::launch::async, [&] { sender.shutdown(limit); });
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
  notifier.release();
  done.wait();
  return false;
}

TEST(NotificationSenderTest, AFullQueueDropsWithAWarningAndTheRestIsDelivered) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  base::ManualClock clock;
  {
    NotificationSender sender(notifier, kTarget, 2, 3, clock);
    ReleaseAtEnd release{*notifier};
    EXPECT_EQ(sender.notifier(), notifier);
    ASSERT_TRUE(sender.submit(failed(0)));
    ASSERT_TRUE(sender.submit(failed(1)));
    ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 2; }));
    // Both threads are held: three more wait, the others are dropped, the first of them with a
    // warning at once.
    std::size_t accepted = 0;
    for (std::size_t i = 2; i < 20; ++i) accepted += sender.submit(failed(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 3u);
    EXPECT_EQ(dropped_warnings(), 1u);
    // What waits is delivered while the sender runs; only shutdown drops it.
    notifier->release();
    ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() == 5u; }));
  }
  // The drops not reported yet are counted when the sender ends.
  EXPECT_EQ(logged(),
            std::vector<std::string>{"warn notification dropped, too many waiting count=14"});
  EXPECT_EQ(notifier->delivered(), 5u);
  EXPECT_EQ(notifier->most_inside(), 2u);
  // The sender's copy of the notifier went with it.
  EXPECT_EQ(notifier.use_count(), 1);
}

// The path of the controllers: a flood of events for a notifier that never answers costs a few
// threads, not one per event, and every event is either delivered or dropped with a warning.
TEST(NotificationSenderTest, AFloodKeepsTheThreadCountBounded) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  auto sender = std::make_unique<NotificationSender>(notifier, kTarget);
  ReleaseAtEnd release{*notifier};
  // Starts the sender's threads, so only a flood could add more.
  ASSERT_TRUE(sender->submit(failed(0)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 1; }));
  const std::size_t before = testing::thread_count();

  constexpr std::size_t kEvents = 1000;
  std::size_t dropped = 0;
  for (std::size_t i = 1; i < kEvents; ++i) dropped += sender->submit(failed(i)) ? 0 : 1;
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() >= 2; }));
  EXPECT_LE(testing::thread_count(), before);
  EXPECT_LE(notifier->most_inside(), 8u);
  EXPECT_GE(dropped, kEvents / 2);
  EXPECT_GE(dropped_warnings(), 1u);

  notifier->release();
  ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() + dropped == kEvents; }));
  sender.reset();
  EXPECT_EQ(notifier.use_count(), 1);
}

// A flood of drops is reported by the first drop at once and then by one warning per interval
// of the sender's clock, each counting the drops since the warning before; what no warning has
// counted yet is counted at shutdown.
TEST(NotificationSenderTest, DropsAreCountedInAFewWarnings) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  base::ManualClock clock;
  NotificationSender sender(notifier, kTarget, 1, 1, clock);
  ReleaseAtEnd release{*notifier};
  // One in flight and one waiting: every later event is dropped.
  ASSERT_TRUE(sender.submit(failed(0)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 1; }));
  ASSERT_TRUE(sender.submit(failed(1)));
  for (std::size_t i = 2; i < 102; ++i) EXPECT_FALSE(sender.submit(failed(i)));
  const std::string dropped_at = "warn notification dropped, too many waiting asset=";
  const std::string event_of = " event=[vrel] Asset `";
  EXPECT_EQ(logged(), std::vector<std::string>{dropped_at + "asset_2" + event_of +
                                               "asset_2` evaluation failed: boom waiting=1 "
                                               "count=1"});

  // Within the interval nothing more is logged; the first drop after it counts all since.
  clock.advance(kDropWarningInterval - std::chrono::nanoseconds(1));
  EXPECT_FALSE(sender.submit(failed(102)));
  EXPECT_TRUE(logged().empty());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(sender.submit(failed(103)));
  EXPECT_EQ(logged(), std::vector<std::string>{dropped_at + "asset_103" + event_of +
                                               "asset_103` evaluation failed: boom waiting=1 "
                                               "count=101"});

  for (std::size_t i = 104; i < 107; ++i) EXPECT_FALSE(sender.submit(failed(i)));
  EXPECT_TRUE(logged().empty());
  ASSERT_TRUE(shutdown_returns(sender, std::chrono::milliseconds(10), *notifier));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "warn notification dropped, too many waiting count=3",
                          "warn notifications dropped at shutdown count=1",
                          "warn notification failed error=http error: request cancelled",
                      }));
}

// Drops that no later drop reports are counted by the first event queued after the interval.
TEST(NotificationSenderTest, AQueuedEventReportsTheDropsBeforeIt) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  base::ManualClock clock;
  NotificationSender sender(notifier, kTarget, 1, 1, clock);
  ReleaseAtEnd release{*notifier};
  ASSERT_TRUE(sender.submit(failed(0)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 1; }));
  ASSERT_TRUE(sender.submit(failed(1)));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(sender.submit(failed(i)));
  EXPECT_EQ(dropped_warnings(), 1u);

  notifier->release();
  ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() == 2u; }));
  // Queued within the interval: nothing is reported yet.
  ASSERT_TRUE(sender.submit(failed(5)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() == 3u; }));
  EXPECT_TRUE(logged().empty());
  clock.advance(kDropWarningInterval);
  ASSERT_TRUE(sender.submit(failed(6)));
  EXPECT_EQ(logged(),
            std::vector<std::string>{"warn notification dropped, too many waiting count=2"});
  ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() == 4u; }));
  sender.shutdown(std::chrono::minutes(1));
  EXPECT_TRUE(logged().empty());
}

// A notifier that never answers on its own, with more events than threads: shutdown drops the
// waiting ones with one warning that counts them, stops the deliveries in flight once the limit
// has passed, and returns with every thread joined. Later events are dropped without a warning.
TEST(NotificationSenderTest, ShutdownDropsWhatWaitsAndStopsWhatIsInFlight) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  NotificationSender sender(notifier, kTarget, 2, 10);
  ReleaseAtEnd release{*notifier};
  for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(sender.submit(failed(i)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 2; }));
  logged();

  ASSERT_TRUE(shutdown_returns(sender, std::chrono::milliseconds(10), *notifier));
  EXPECT_EQ(notifier->stopped(), 2u);
  EXPECT_EQ(notifier->inside(), 0u);
  EXPECT_EQ(notifier->delivered(), 0u);
  auto lines = logged();
  EXPECT_EQ(count_starting(lines, "warn notifications dropped at shutdown"), 1u);
  EXPECT_EQ(count_starting(lines, "warn notifications dropped at shutdown count=5"), 1u);
  EXPECT_EQ(count_starting(lines, "warn notification failed error=http error: request cancelled"),
            2u);
  EXPECT_EQ(lines.size(), 3u);

  EXPECT_FALSE(sender.submit(failed(8)));
  sender.shutdown(std::chrono::milliseconds(10));
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(notifier->stopped(), 2u);
}

// A delivery that ends within the limit is waited for and delivered, not stopped.
TEST(NotificationSenderTest, ShutdownLetsADeliveryInFlightFinishWithinTheLimit) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  // One thread, held by the first event: nothing submitted later can start before the release.
  NotificationSender sender(notifier, kTarget, 1, 100);
  ReleaseAtEnd release{*notifier};
  ASSERT_TRUE(sender.submit(failed(0)));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 1; }));

  auto done = std::async(std::launch::async, [&] { sender.shutdown(std::chrono::hours(1)); });
  // A refused submit shows that shutdown has begun, and so waits for the delivery in flight.
  // Those queued before it are dropped there.
  ASSERT_TRUE(testing::eventually([&] { return !sender.submit(failed(1)); }));
  notifier->release();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(notifier->delivered(), 1u);
  EXPECT_EQ(notifier->stopped(), 0u);
  const auto lines = logged();
  EXPECT_EQ(count_starting(lines, "warn notification failed"), 0u);
  EXPECT_LE(count_starting(lines, "warn notifications dropped at shutdown"), 1u);
}

// Without a notifier nothing is queued and no thread starts.
TEST(NotificationSenderTest, WithoutANotifierEveryEventIsDroppedSilently) {
  testing::LogCapture::installed().take();
  const std::size_t before = testing::thread_count();
  NotificationSender sender(nullptr, kTarget);
  EXPECT_FALSE(sender.submit(failed(0)));
  EXPECT_EQ(testing::thread_count(), before);
  sender.shutdown(std::chrono::seconds(0));
  EXPECT_TRUE(logged().empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::notify
