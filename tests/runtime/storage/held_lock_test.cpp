// HeldLock renews its lock from its own thread while it lives, stops renewing before it releases,
// and tells a lock taken over from a store that failed.
#include "runtime/storage/held_lock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/storage/lock_renewal.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vrel::runtime::storage {
namespace {

using namespace std::chrono_literals;
using vrel::testing::eventually;

// Renewals answer from a script (true once it runs out); every call is recorded in order.
class ScriptedLock : public SyncLock {
 public:
  StorageResult<bool> acquire(std::string_view, std::chrono::nanoseconds,
                              std::string_view) override {
    return true;
  }
  StorageResult<void> release(std::string_view) override { return {}; }
  StorageResult<bool> release_if_held(std::string_view name, std::string_view holder) override {
    record("release " + std::string(name) + " " + std::string(holder));
    return true;
  }
  StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                            std::string_view holder) override {
    record("renew " + std::string(name) + " " + std::to_string(ttl / 1s) + "s " +
           std::string(holder));
    std::lock_guard lock(mutex_);
    if (answers.empty()) return true;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::deque<StorageResult<bool>> answers;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The pause between renewals, handed out one tick at a time by the test.
class Ticks {
 public:
  RenewalWait wait() {
    return [this](std::chrono::nanoseconds length, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      lengths_.push_back(length);
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return granted_ > 0; });
      if (stop.stop_requested()) return false;
      --granted_;
      return true;
    };
  }
  void grant() {
    std::lock_guard lock(mutex_);
    ++granted_;
    changed_.notify_all();
  }
  std::size_t waits() {
    std::lock_guard lock(mutex_);
    return lengths_.size();
  }
  std::vector<std::chrono::nanoseconds> lengths() {
    std::lock_guard lock(mutex_);
    return lengths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::nanoseconds> lengths_;
  int granted_ = 0;
};

TEST(RenewalIntervalTest, AThirdOfTheTtlWithinBounds) {
  EXPECT_EQ(renewal_interval(3600s), 1200s);
  EXPECT_EQ(renewal_interval(3s), 1s);
  EXPECT_EQ(renewal_interval(0s), 100ms);
  EXPECT_EQ(renewal_interval(std::chrono::nanoseconds::max()), 1h);
}

TEST(HeldLockTest, RenewsWhileHeldThenStopsBeforeTheRelease) {
  auto lock = std::make_shared<ScriptedLock>();
  lock->answers = {true, base::Err{StorageError::io("bucket unreachable")}, true};
  testing::take_warning_lines();
  Ticks ticks;
  {
    HeldLock held(lock, "orders", "holder-1", 3s, "test::target", ticks.wait());
    for (std::size_t done = 1; done <= 3; ++done) {
      ASSERT_TRUE(eventually([&] { return ticks.waits() == done; }));
      ticks.grant();
    }
    // A renewal after the failure: the store's failure does not end the renewals.
    ASSERT_TRUE(eventually([&] { return ticks.waits() == 4; }));
  }  // destroyed while the fourth pause waits: it ends at once
  EXPECT_EQ(lock->calls(),
            (std::vector<std::string>{"renew orders 3s holder-1", "renew orders 3s holder-1",
                                      "renew orders 3s holder-1", "release orders holder-1"}));
  EXPECT_EQ(ticks.lengths(), std::vector<std::chrono::nanoseconds>(4, 1s));
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"test::target failed to renew sync lock asset_name=orders "
                                     "error=I/O error: bucket unreachable"});
}

TEST(HeldLockTest, ALockTakenOverIsWarnedAboutAndNoLongerRenewed) {
  auto lock = std::make_shared<ScriptedLock>();
  lock->answers = {false};
  testing::take_warning_lines();
  std::vector<std::string> warnings;
  Ticks ticks;
  {
    HeldLock held(lock, "orders", "holder-1", 3s, "test::target", ticks.wait());
    ASSERT_TRUE(eventually([&] { return ticks.waits() == 1; }));
    ticks.grant();
    ASSERT_TRUE(eventually([&] {
      for (auto& line : testing::take_warning_lines()) warnings.push_back(std::move(line));
      return !warnings.empty();
    }));
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"test::target sync lock was taken over by another "
                                               "holder while the sync ran asset_name=orders"});
  EXPECT_EQ(ticks.waits(), 1u);
  EXPECT_EQ(lock->calls(),
            (std::vector<std::string>{"renew orders 3s holder-1", "release orders holder-1"}));
}

}  // namespace
}  // namespace vrel::runtime::storage
