// Serve's notifications go through a few threads and a bounded queue: a notifier that never
// answers holds those threads only, and what does not fit is dropped with a warning.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/serve/controller/fire_notify.h"
#include "runtime/serve/controller/notification_sender.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vrel::runtime::serve::controller {
namespace {

// Holds every delivery until released, counting how many are inside at once.
class BlockingNotifier : public notify::Notifier {
 public:
  base::Result<void, notify::NotifyError> notify(const notify::NotifyEvent& event) override {
    std::unique_lock lock(mutex_);
    most_inside_ = std::max(most_inside_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --inside_;
    delivered_.push_back(event.asset);
    return {};
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  std::size_t most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }
  std::size_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t inside_ = 0;
  std::size_t most_inside_ = 0;
  std::vector<std::string> delivered_;
};

// Lets every held delivery go when the test ends, also after a failed assertion.
struct ReleaseAtEnd {
  BlockingNotifier& notifier;
  ~ReleaseAtEnd() { notifier.release(); }
};

notify::NotifyEvent failed(std::size_t i) {
  return notify::NotifyEvent::evaluation_failed("asset_" + std::to_string(i), "boom");
}

std::size_t dropped_warnings() {
  std::size_t dropped = 0;
  for (const auto& event : testing::LogCapture::installed().take()) {
    if (event.level == base::LogLevel::kWarn &&
        event.message == "notification dropped, too many waiting") {
      ++dropped;
    }
  }
  return dropped;
}

std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(tasks);
  return count;
}

TEST(NotificationSenderTest, AFullQueueDropsWithAWarningAndTheRestIsDelivered) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  {
    NotificationSender sender(2, 3);
    ReleaseAtEnd release{*notifier};
    ASSERT_TRUE(sender.submit(notifier, failed(0)));
    ASSERT_TRUE(sender.submit(notifier, failed(1)));
    ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 2; }));
    // Both threads are held: three more wait, the others are dropped.
    std::size_t accepted = 0;
    for (std::size_t i = 2; i < 20; ++i) accepted += sender.submit(notifier, failed(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 3u);
    EXPECT_EQ(dropped_warnings(), 15u);
  }
  EXPECT_EQ(notifier->delivered(), 5u);
  EXPECT_EQ(notifier->most_inside(), 2u);
  // The sender's notifier copies went with the events.
  EXPECT_EQ(notifier.use_count(), 1);
}

// The path of the controllers: a flood of events for a notifier that never answers costs a few
// threads, not one per event, and every event is either delivered or dropped with a warning.
TEST(NotificationSenderTest, AFloodThroughFireNotifyKeepsTheThreadCountBounded) {
  testing::LogCapture::installed().take();
  auto notifier = std::make_shared<BlockingNotifier>();
  ReleaseAtEnd release{*notifier};
  // Starts the shared sender's threads, so only a flood could add more.
  fire_notify(notifier, failed(0));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() == 1; }));
  const std::size_t before = thread_count();

  constexpr std::size_t kEvents = 1000;
  for (std::size_t i = 1; i < kEvents; ++i) fire_notify(notifier, failed(i));
  ASSERT_TRUE(testing::eventually([&] { return notifier->inside() >= 2; }));
  EXPECT_LE(thread_count(), before);
  EXPECT_LE(notifier->most_inside(), 8u);
  const std::size_t dropped = dropped_warnings();
  EXPECT_GE(dropped, kEvents / 2);

  notifier->release();
  ASSERT_TRUE(testing::eventually([&] { return notifier->delivered() + dropped == kEvents; }));
  ASSERT_TRUE(testing::eventually([&] { return notifier.use_count() == 1; }));
}

}  // namespace
}  // namespace vrel::runtime::serve::controller
