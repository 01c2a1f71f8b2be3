// HeldLock has its lock renewed while it lives, stops the renewals before it releases, tells a
// lock taken over from a store that failed and a call its stop cut from one the store failed,
// keeps its lease (one beyond the clock's range too), and shares one timer thread.
#include "runtime/storage/held_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "runtime/storage/lock_renewal.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/granting_lock.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace vrel::runtime::storage {
namespace {
namespace VREL_UNITY_ID {

using namespace std::chrono_literals;
using vrel::testing::eventually;

// Renewals answer from a script (true once it runs out), and so do acquires; every release and
// renewal is recorded in order, and every acquire with the instant it began and its bound.
class ScriptedLock : public testing::GrantingLock {
 public:
  StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                 std::string_view holder, const base::Bound& bound) override {
    record("acquire " + std::string(name) + " " + std::to_string(ttl / 1s) + "s " +
           std::string(holder));
    std::lock_guard lock(mutex_);
    acquire_began = base::process::BootClock::now();
    acquire_stop = bound.stop;
    if (acquire_answers.empty()) return true;
    auto answer = acquire_answers.front();
    acquire_answers.pop_front();
    return answer;
  }
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder,
                                         const base::Bound&) override {
    record("release " + std::string(name) + " " + std::string(holder));
    return true;
  }
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                               std::string_view holder, const base::Bound&) override {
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
  std::deque<StorageResult<bool>> acquire_answers;
  base::process::BootTime acquire_began;
  std::stop_token acquire_stop;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A renewer of the test's own, on a clock that moves only when the test says so.
struct ManualRenewer {
  base::ManualClock clock;
  LockRenewer renewer{clock};

  // Moves the clock to the next renewal and waits until it has run; the move alone wakes the
  // renewer.
  void tick(ScriptedLock& lock, std::size_t calls) {
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return lock.calls().size() == calls; }));
  }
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
  ManualRenewer r;
  {
    HeldLock held(lock, "orders", "holder-1", 3s, "test::target", std::nullopt, &r.renewer);
    const auto first_deadline = held.lease()->deadline();
    ASSERT_TRUE(held.renewal());
    for (std::size_t done = 1; done <= 3; ++done) {
      // Each renewal is due one interval (a third of the TTL) after the previous one succeeded;
      // after the store's failure it is retried at once, a tenth of an interval later.
      const auto pause = done == 3 ? 100ms : 1000ms;
      ASSERT_TRUE(eventually(
          [&] { return r.renewer.next_due(*held.renewal()) == r.clock.monotonic() + pause; }));
      r.tick(*lock, done);
    }
    // A renewal after the retry: the store's failure does not end the renewals.
    ASSERT_TRUE(eventually(
        [&] { return r.renewer.next_due(*held.renewal()) == r.clock.monotonic() + 1s; }));
    // Every success moved the lease on.
    EXPECT_GT(held.lease()->deadline(), first_deadline);
    EXPECT_FALSE(held.lease()->lost());
  }  // destroyed while the fourth renewal waits: it never runs
  EXPECT_EQ(lock->calls(),
            (std::vector<std::string>{"renew orders 3s holder-1", "renew orders 3s holder-1",
                                      "renew orders 3s holder-1", "release orders holder-1"}));
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"test::target failed to renew sync lock asset_name=orders "
                                     "error=I/O error: bucket unreachable"});
}

// The renewer sleeps on its clock: moving a manual clock to the due time is all it takes,
// however long the interval.
TEST(HeldLockTest, ARenewalRunsWhenItsClockReachesItsDueTime) {
  auto lock = std::make_shared<ScriptedLock>();
  ManualRenewer r;
  HeldLock held(lock, "orders", "holder-1", 3h, "test::target", std::nullopt, &r.renewer);
  ASSERT_TRUE(held.renewal());
  const auto due = r.renewer.next_due(*held.renewal());
  ASSERT_EQ(due, r.clock.monotonic() + 1h);
  r.clock.advance(1h);
  ASSERT_TRUE(eventually([&] { return !lock->calls().empty(); }));
  EXPECT_EQ(lock->calls(), std::vector<std::string>{"renew orders 10800s holder-1"});
}

TEST(HeldLockTest, ALockTakenOverIsWarnedAboutAndNoLongerRenewed) {
  auto lock = std::make_shared<ScriptedLock>();
  lock->answers = {false};
  testing::take_warning_lines();
  std::vector<std::string> warnings;
  ManualRenewer r;
  {
    HeldLock held(lock, "orders", "holder-1", 3s, "test::target", std::nullopt, &r.renewer);
    r.tick(*lock, 1);
    ASSERT_TRUE(eventually([&] {
      for (auto& line : testing::take_warning_lines()) warnings.push_back(std::move(line));
      return !warnings.empty();
    }));
    // Its steps end at once, and no renewal is due any more.
    EXPECT_TRUE(held.lease()->lost());
    EXPECT_EQ(r.renewer.next_due(*held.renewal()), std::nullopt);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"test::target sync lock was taken over by another "
                                               "holder while the sync ran asset_name=orders"});
  EXPECT_EQ(lock->calls(),
            (std::vector<std::string>{"renew orders 3s holder-1", "release orders holder-1"}));
}

TEST(HeldLockTest, ALeaseStartsAtTheRequestAndIsLostWhenNoRenewalLandsInTime) {
  auto lock = std::make_shared<ScriptedLock>();
  ManualRenewer r;
  const auto requested = base::process::BootClock::now() - 5s;
  HeldLock held(lock, "orders", "holder-1", 3s, "test::target", requested, &r.renewer);
  EXPECT_EQ(held.lease()->deadline(), base::process::BootTime{});  // lost: shown as long past
  EXPECT_TRUE(held.lease()->lost());
  // A renewal that lands now cannot revive it, and the lock is no longer renewed.
  r.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return r.renewer.next_due(*held.renewal()) == std::nullopt; }));
  EXPECT_TRUE(held.lease()->lost());
  EXPECT_TRUE(lock->calls().empty());
}

// `lockTtlSeconds` of 2^64 - 1 and of 9223372036 give these TTLs: their lease reaches past the
// boot clock's range, and so never runs out.
TEST(HeldLockTest, ALeaseBeyondTheClocksRangeNeverRunsOut) {
  for (const std::chrono::nanoseconds ttl :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9223372036s)}) {
    SCOPED_TRACE(ttl.count());
    auto lock = std::make_shared<ScriptedLock>();
    ManualRenewer r;
    HeldLock held(lock, "orders", "holder-1", ttl, "test::target", std::nullopt, &r.renewer);
    ASSERT_TRUE(held.renewal());
    EXPECT_FALSE(held.lease()->lost());
    EXPECT_EQ(held.lease()->deadline(), base::process::BootTime::max());
    // Renewed every hour all the same, and still without an end.
    ASSERT_EQ(r.renewer.next_due(*held.renewal()), r.clock.monotonic() + 1h);
    r.clock.advance(1h);
    ASSERT_TRUE(eventually([&] {
      return lock->calls().size() == 1 &&
             r.renewer.next_due(*held.renewal()) == r.clock.monotonic() + 1h;
    }));
    EXPECT_FALSE(held.lease()->lost());
    EXPECT_EQ(held.lease()->deadline(), base::process::BootTime::max());
  }
}

TEST(HeldLockTest, ManyHeldLocksShareOneTimerThread) {
  // The renewer of the process may have started already in an earlier test; its pool starts a
  // thread only for a renewal that falls due.
  const std::size_t before = testing::thread_count();
  auto lock = std::make_shared<ScriptedLock>();
  std::vector<std::unique_ptr<HeldLock>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<HeldLock>(lock, "asset-" + std::to_string(i), "holder", 3600s,
                                              "test::target"));
  }
  EXPECT_LE(testing::thread_count(), before + 1);
  held.clear();
  EXPECT_EQ(lock->calls().size(), 100u);  // the releases; no renewal was due yet
}

// The one way callers take a lock: the held lock (released when it goes), none while another
// holder has it, or the store's error; the caller's bound reaches the store.
TEST(AcquireHeldLockTest, GivesTheHeldLockNoneOrTheError) {
  auto lock = std::make_shared<ScriptedLock>();
  lock->acquire_answers = {true, false, base::Err{StorageError::io("bucket unreachable")}};
  std::stop_source stop;
  const base::Bound bound{stop.get_token(), std::nullopt};
  {
    auto held = acquire_held_lock(lock, "orders", "holder-1", 3600s, "test::target", bound);
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
    EXPECT_EQ(lock->acquire_stop, stop.get_token());
    // The lease runs from before the request: the lock may be ours from the moment it lands.
    EXPECT_LE((*held)->lease()->deadline(), lock->acquire_began + 3600s);
    EXPECT_FALSE((*held)->lease()->lost());
  }
  auto none = acquire_held_lock(lock, "orders", "holder-2", 3600s, "test::target");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto failed = acquire_held_lock(lock, "orders", "holder-3", 3600s, "test::target");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "I/O error: bucket unreachable");
  // The failed acquire may have left its record: its own holder id is released.
  EXPECT_EQ(lock->calls(),
            (std::vector<std::string>{"acquire orders 3600s holder-1", "release orders holder-1",
                                      "acquire orders 3600s holder-2",
                                      "acquire orders 3600s holder-3", "release orders holder-3"}));
}

// A store that keeps one record per lock. Its acquire may write the record and then fail as a
// request whose answer never came does; its first `silent` releases answer only when their bound
// passes (or after a minute, which the test counts as never), as cut by the stop, or with the
// store's own failure `fails_otherwise` when given (one that came as the stop did). Every
// release's bound is kept.
class RecordingStore : public testing::GrantingLock {
 public:
  bool cut_short_after_create = false;
  int silent = 0;
  std::optional<std::string> fails_otherwise;

  StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds,
                                 std::string_view holder, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    if (records_.contains(std::string(name))) return false;
    records_[std::string(name)] = std::string(holder);
    if (cut_short_after_create) {
      return base::Err{StorageError::stopped(StorageError::io("stopped by the caller"))};
    }
    return true;
  }
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder,
                                         const base::Bound& bound) override {
    std::unique_lock lock(mutex_);
    bounds_.push_back(bound);
    if (silent > 0) {
      --silent;
      const auto watchdog = std::chrono::steady_clock::now() + 1min;
      const auto until = bound.deadline ? std::min(*bound.deadline, watchdog) : watchdog;
      std::stop_token stop = bound.stop;
      changed_.wait_until(lock, stop, until, [] { return false; });
      const bool passed = stop.stop_requested() ||
                          (bound.deadline && *bound.deadline <= std::chrono::steady_clock::now());
      if (!passed) unanswered_ = true;
      if (fails_otherwise) return base::Err{StorageError::io(*fails_otherwise)};
      const StorageError gave_up = StorageError::io("request gave up");
      return base::Err{stop.stop_requested() ? StorageError::stopped(gave_up) : gave_up};
    }
    auto found = records_.find(std::string(name));
    if (found != records_.end() && found->second == holder) records_.erase(found);
    return true;
  }

  bool holds(const std::string& name) {
    std::lock_guard lock(mutex_);
    return records_.contains(name);
  }
  std::vector<base::Bound> bounds() {
    std::lock_guard lock(mutex_);
    return bounds_;
  }
  bool unanswered() {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, std::string> records_;
  std::vector<base::Bound> bounds_;
  bool unanswered_ = false;
};

// An acquire cut short after its create reached the store: the record is released by its own
// holder id within a short bound of its own (the caller's stop has already come), so the next
// caller gets the lock instead of waiting out the TTL.
TEST(AcquireHeldLockTest, AnAcquireCutShortReleasesTheRecordItMayHaveLeft) {
  auto store = std::make_shared<RecordingStore>();
  store->cut_short_after_create = true;
  std::stop_source stop;
  stop.request_stop();
  const auto before = std::chrono::steady_clock::now();
  auto cut = acquire_held_lock(store, "orders", "holder-1", 3600s, "test::target",
                               {stop.get_token(), std::nullopt});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "I/O error: stopped by the caller");
  EXPECT_FALSE(store->holds("orders"));
  const auto bounds = store->bounds();
  ASSERT_EQ(bounds.size(), 1u);
  EXPECT_FALSE(bounds[0].stop.stop_requested());
  ASSERT_TRUE(bounds[0].deadline);
  EXPECT_LE(*bounds[0].deadline, std::chrono::steady_clock::now() + kInterruptedReleaseLimit);
  EXPECT_GE(*bounds[0].deadline, before + kInterruptedReleaseLimit);

  store->cut_short_after_create = false;
  auto next = acquire_held_lock(store, "orders", "holder-2", 3600s, "test::target");
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, nullptr);
}

// The release of a held lock hears its caller's interrupt: one under way against a store that
// does not answer ends at it, and once interrupted the record gets one attempt bounded by
// kInterruptedReleaseLimit, which a store that answers grants.
TEST(HeldLockTest, AReleaseEndsAtTheInterruptAfterOneShortAttempt) {
  struct Case {
    const char* name;
    bool interrupted_first;  // before the release begins, or while the first one waits
    std::size_t releases;
  };
  for (const Case& c : {Case{"interrupted while releasing", false, 2},
                        Case{"interrupted before the release", true, 1}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>();
    store->silent = c.interrupted_first ? 0 : 1;
    std::stop_source interrupt;
    auto held = acquire_held_lock(store, "orders", "holder-1", 3600s, "test::target", {},
                                  interrupt.get_token());
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
    if (c.interrupted_first) interrupt.request_stop();
    std::thread releasing([&] { held->reset(); });
    if (!c.interrupted_first) {
      ASSERT_TRUE(eventually([&] { return !store->bounds().empty(); }));
      interrupt.request_stop();
    }
    releasing.join();
    EXPECT_FALSE(store->unanswered());
    EXPECT_FALSE(store->holds("orders"));
    const auto bounds = store->bounds();
    ASSERT_EQ(bounds.size(), c.releases);
    if (!c.interrupted_first) {
      EXPECT_EQ(bounds[0].stop, interrupt.get_token());
    }
    EXPECT_FALSE(bounds.back().stop.stop_requested());
    ASSERT_TRUE(bounds.back().deadline);
    EXPECT_LE(*bounds.back().deadline, std::chrono::steady_clock::now() + kInterruptedReleaseLimit);
  }
}

// Only a release that the interrupt cut short is tried once more: one that the store failed
// otherwise as the interrupt came is told as it failed, and the record is left to its TTL.
TEST(HeldLockTest, AReleaseThatFailedOtherwiseAsTheInterruptCameIsToldAsItFailed) {
  struct Case {
    const char* name;
    std::optional<std::string> fails_otherwise;
    std::size_t releases;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"cut by the interrupt", std::nullopt, 2, {}},
      {"refused by the store",
       "AccessDenied",
       1,
       {"test::target failed to release sync lock asset_name=orders error=I/O error: "
        "AccessDenied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>();
    store->silent = 1;
    store->fails_otherwise = c.fails_otherwise;
    std::stop_source interrupt;
    auto held = acquire_held_lock(store, "orders", "holder-1", 3600s, "test::target", {},
                                  interrupt.get_token());
    ASSERT_TRUE(held.ok());
    ASSERT_NE(*held, nullptr);
    testing::take_warning_lines();
    std::thread releasing([&] { held->reset(); });
    ASSERT_TRUE(eventually([&] { return !store->bounds().empty(); }));
    interrupt.request_stop();
    releasing.join();
    EXPECT_EQ(store->bounds().size(), c.releases);
    EXPECT_EQ(store->holds("orders"), c.fails_otherwise.has_value());
    EXPECT_EQ(testing::take_warning_lines(), c.warnings);
  }
}

// A renewal under way when its holder releases the lock: one that the release cut short says
// nothing, one that the store failed otherwise as the release came is warned about as it failed.
class RenewalHangsUntilStopped : public testing::GrantingLock {
 public:
  explicit RenewalHangsUntilStopped(std::optional<std::string> fails_otherwise)
      : fails_otherwise_(std::move(fails_otherwise)) {}

  StorageResult<bool> do_renew(std::string_view, std::chrono::nanoseconds, std::string_view,
                               const base::Bound& bound) override {
    gate.pass(bound.stop);
    if (fails_otherwise_) return base::Err{StorageError::io(*fails_otherwise_)};
    return base::Err{StorageError::stopped(StorageError::io("request cancelled"))};
  }

  testing::Gate gate;

 private:
  const std::optional<std::string> fails_otherwise_;
};

TEST(HeldLockTest, ARenewalThatFailedOtherwiseAsTheReleaseCameIsWarnedAbout) {
  struct Case {
    const char* name;
    std::optional<std::string> fails_otherwise;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"cut by the release", std::nullopt, {}},
      {"refused by the store",
       "AccessDenied",
       {"test::target failed to renew sync lock asset_name=orders error=I/O error: "
        "AccessDenied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = std::make_shared<RenewalHangsUntilStopped>(c.fails_otherwise);
    ManualRenewer r;
    auto held = std::make_unique<HeldLock>(lock, "orders", "holder-1", 3s, "test::target",
                                           std::nullopt, &r.renewer);
    r.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return lock->gate.inside() == 1; }));
    testing::take_warning_lines();
    // The release stops the renewal under way and waits for its end.
    held.reset();
    EXPECT_EQ(lock->gate.stopped(), 1u);
    EXPECT_EQ(testing::take_warning_lines(), c.warnings);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage
