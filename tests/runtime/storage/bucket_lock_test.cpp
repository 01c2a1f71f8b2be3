#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/storage/bucket_lock.h"
#include "runtime/storage/lock_info.h"
#include "support/log_capture.h"

namespace vrel::runtime::storage {
namespace {
namespace VREL_UNITY_ID {

using namespace std::chrono_literals;
using base::ManualClock;

constexpr std::int64_t kStart = 1'700'000'000;

// An in-memory bucket with conditional create, versioned deletes and versioned overwrites, each
// of which a test may have it refuse. `before` runs ahead of every operation (outside the
// bucket's mutex), so a test can change the bucket in between.
class FakeBucket : public LockBucket {
 public:
  StorageResult<Created> try_create(const std::string& key, const std::string& body) override {
    hook("create");
    std::lock_guard lock(mutex_);
    if (objects_.count(key)) return Created{};
    objects_[key] = {body, std::to_string(++next_version_)};
    return Created{true, written_version(key)};
  }
  StorageResult<std::optional<BucketObject>> get(const std::string& key) override {
    hook("get");
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::optional<BucketObject>();
    BucketObject object = it->second;
    if (!versions) object.version.clear();
    return std::optional<BucketObject>(object);
  }
  StorageResult<DeleteOutcome> remove(const std::string& key,
                                      const std::optional<std::string>& if_version) override {
    hook(if_version ? "delete-if" : "delete");
    std::lock_guard lock(mutex_);
    if (fail_deletes) return base::Err{StorageError::io("AccessDenied")};
    if (deletes_stopped) return base::Err{StorageError::stopped(StorageError::io("cancelled"))};
    if (if_version && !conditional_deletes) return DeleteOutcome::kConditionUnsupported;
    auto it = objects_.find(key);
    if (it == objects_.end()) return DeleteOutcome::kNotFound;
    if (if_version && it->second.version != *if_version) return DeleteOutcome::kVersionMismatch;
    objects_.erase(it);
    return DeleteOutcome::kDeleted;
  }

  StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                  const std::string& version) override {
    hook("replace-if");
    std::lock_guard lock(mutex_);
    if (!conditional_writes || version.empty())
      return Replaced{ReplaceOutcome::kConditionRefused, {}};
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.version != version) return Replaced{};
    it->second = {body, std::to_string(++next_version_)};
    return Replaced{ReplaceOutcome::kReplaced, written_version(key)};
  }

  void put(const std::string& key, const std::string& body) {
    std::lock_guard lock(mutex_);
    objects_[key] = {body, std::to_string(++next_version_)};
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
  }
  std::optional<std::string> body(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second.body;
  }

  std::function<void(const std::string& op)> before;
  std::vector<std::string> ops;
  // Whether reads give the object's version, and whether writes do.
  bool versions = true;
  bool versions_written = true;
  bool conditional_deletes = true;
  bool conditional_writes = true;
  bool fail_deletes = false;
  // Every delete ends as one that its caller's stop cut short.
  bool deletes_stopped = false;

 private:
  // Under the mutex.
  std::string written_version(const std::string& key) {
    return versions && versions_written ? objects_.at(key).version : std::string();
  }
  void hook(const std::string& op) {
    {
      std::lock_guard lock(mutex_);
      ops.push_back(op);
    }
    if (before) before(op);
  }
  std::mutex mutex_;
  std::map<std::string, BucketObject> objects_;
  unsigned long next_version_ = 0;
};

const std::string kKey = "team-a/locks/orders.lock";
const std::string kExpired = R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":0})";

class BucketLockTest : public ::testing::Test {
 protected:
  std::string holder() { return read_lock_info(*bucket_->body(kKey))->execution_id; }
  std::shared_ptr<FakeBucket> bucket_ = std::make_shared<FakeBucket>();
  ManualClock clock_{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  BucketSyncLock lock_{bucket_, "team-a", clock_};
};

TEST(BucketLockKeyTest, PlacesTheKeyBelowThePrefix) {
  EXPECT_EQ(*bucket_lock_key("team-a", "orders"), "team-a/locks/orders.lock");
  EXPECT_EQ(*bucket_lock_key(std::nullopt, "orders"), "locks/orders.lock");
  EXPECT_EQ(bucket_lock_key(std::nullopt, "..").error().to_string(), "invalid filename: ..");
}

TEST_F(BucketLockTest, FreeHeldAndReleased) {
  EXPECT_TRUE(*lock_.acquire("orders", 1900ms, "e1"));
  EXPECT_EQ(*bucket_->body(kKey),
            R"({"execution_id":"e1","acquired_at_epoch_secs":1700000000,"ttl_secs":1})");
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e1"));
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e2"));
  ASSERT_TRUE(lock_.release("orders").ok());
  ASSERT_TRUE(lock_.release("orders").ok());  // not found counts as released
  EXPECT_FALSE(bucket_->body(kKey).has_value());

  bucket_->ops.clear();
  EXPECT_EQ(lock_.acquire("..", 60s, "e1").error().kind, StorageError::Kind::kInvalidFilename);
  EXPECT_TRUE(bucket_->ops.empty());  // refused before any request
}

TEST_F(BucketLockTest, ExpiredOrUnparsableIsTakenOverByOneConditionalReplace) {
  for (const std::string& stale : {kExpired, std::string("{}"), std::string("garbage")}) {
    SCOPED_TRACE(stale);
    bucket_->put(kKey, stale);
    bucket_->ops.clear();
    EXPECT_TRUE(*lock_.acquire("orders", 60s, "e1"));
    EXPECT_EQ(holder(), "e1");
    EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"create", "get", "replace-if"}));
  }
}

// Where the store refuses the conditional write, or gives no version to name, the record is read
// and judged again, deleted (tied to its version where deletes allow it) and created anew.
TEST_F(BucketLockTest, FallsBackToDeleteAndCreateWhereConditionalWritesAreRefused) {
  struct Case {
    const char* what;
    bool conditional_deletes;
    bool versions;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"conditional deletes",
       true,
       true,
       {"create", "get", "replace-if", "get", "delete-if", "create"}},
      {"plain deletes",
       false,
       true,
       {"create", "get", "replace-if", "get", "delete-if", "delete", "create"}},
      {"no versions", true, false, {"create", "get", "replace-if", "get", "delete", "create"}},
  };
  bucket_->conditional_writes = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bucket_->conditional_deletes = c.conditional_deletes;
    bucket_->versions = c.versions;
    bucket_->put(kKey, kExpired);
    bucket_->ops.clear();
    EXPECT_TRUE(*lock_.acquire("orders", 60s, "e1"));
    EXPECT_EQ(holder(), "e1");
    EXPECT_EQ(bucket_->ops, c.ops);
  }
}

TEST_F(BucketLockTest, ObjectVanishingAfterTheFailedCreateLetsTheSecondCreateDecide) {
  bucket_->put(kKey, kExpired);
  bucket_->before = [&](const std::string& op) {
    if (op == "get") bucket_->erase(kKey);
  };
  EXPECT_TRUE(*lock_.acquire("orders", 60s, "e1"));
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"create", "get", "create"}));
}

// The acquirer read the holder's record, then paused (or its answer came late) until that record
// had expired by its clock; the holder renewed meanwhile, which keeps the holder id. The renewed
// record is never taken for the one judged: the acquirer gives false and the record stays. On a
// store that refuses conditional writes the holder cannot renew, so there the record is rewritten
// behind the lock's back, as any renewal would write it.
TEST_F(BucketLockTest, ARenewalBetweenTheReadAndTheTakeoverKeepsTheLock) {
  for (const bool conditional_writes : {true, false}) {
    SCOPED_TRACE(conditional_writes ? "conditional writes" : "conditional writes refused");
    bucket_->conditional_writes = conditional_writes;
    ManualClock holder_clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
    BucketSyncLock holder_lock(bucket_, "team-a", holder_clock);
    bucket_->erase(kKey);
    ASSERT_TRUE(*holder_lock.acquire("orders", 10s, "h"));
    holder_clock.advance(5s);
    const std::string renewed =
        R"({"execution_id":"h","acquired_at_epoch_secs":1700000005,"ttl_secs":10})";

    ManualClock late{ManualClock::WallTime{std::chrono::seconds(kStart + 11)}};
    BucketSyncLock acquirer(bucket_, "team-a", late);
    bucket_->ops.clear();
    bool done = false;
    bucket_->before = [&](const std::string&) {
      // After the acquirer's create and read, before its next request.
      if (done || bucket_->ops.size() != 3) return;
      done = true;
      if (conditional_writes) {
        EXPECT_TRUE(*holder_lock.renew("orders", 10s, "h"));
      } else {
        bucket_->put(kKey, renewed);
      }
    };
    EXPECT_FALSE(*acquirer.acquire("orders", 60s, "late"));
    bucket_->before = nullptr;
    EXPECT_TRUE(done);
    EXPECT_EQ(*bucket_->body(kKey), renewed);
  }
}

// Whatever else changed the record since it was judged (another acquirer's takeover, even with a
// record that is stale in turn), the acquirer leaves it alone.
TEST_F(BucketLockTest, ARecordChangedSinceItWasJudgedIsLeftAlone) {
  const std::string other_expired =
      R"({"execution_id":"other","acquired_at_epoch_secs":1,"ttl_secs":0})";
  const std::string other_fresh =
      R"({"execution_id":"other","acquired_at_epoch_secs":1700000000,"ttl_secs":60})";
  for (const bool conditional_writes : {true, false}) {
    for (const std::string& other : {other_expired, other_fresh, std::string("garbage")}) {
      SCOPED_TRACE(std::string(conditional_writes ? "conditional writes, " : "fallback, ") + other);
      bucket_->conditional_writes = conditional_writes;
      bucket_->put(kKey, kExpired);
      bucket_->ops.clear();
      bucket_->before = [&](const std::string&) {
        if (bucket_->ops.size() == 3) bucket_->put(kKey, other);
      };
      EXPECT_FALSE(*lock_.acquire("orders", 60s, "e1"));
      bucket_->before = nullptr;
      EXPECT_EQ(*bucket_->body(kKey), other);
    }
  }
}

TEST_F(BucketLockTest, FailedDeleteIsLoggedAndTheCreateDecides) {
  bucket_->conditional_writes = false;
  bucket_->put(kKey, kExpired);
  bucket_->fail_deletes = true;
  testing::take_warning_lines();
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e1"));
  EXPECT_EQ(holder(), "old");
  EXPECT_EQ(testing::take_warning_lines(),
            std::vector<std::string>{"vrel_core::runtime::storage::remote failed to delete lock "
                                     "before re-creation error=I/O error: AccessDenied"});
  EXPECT_EQ(lock_.release("orders").error().to_string(), "I/O error: AccessDenied");
}

// A delete that the caller's stop cut short ends the acquire there, as the stop's doing, with no
// word of a delete that failed and no create after it.
TEST_F(BucketLockTest, ADeleteCutByTheStopEndsTheAcquireWithoutAWarning) {
  bucket_->conditional_writes = false;
  bucket_->put(kKey, kExpired);
  bucket_->deletes_stopped = true;
  testing::take_warning_lines();
  auto acquired = lock_.acquire("orders", 60s, "e1");
  ASSERT_FALSE(acquired.ok());
  EXPECT_TRUE(acquired.error().by_stop());
  EXPECT_TRUE(testing::take_warning_lines().empty());
  EXPECT_EQ(bucket_->ops.back(), "delete-if");
  EXPECT_EQ(holder(), "old");
}

// In the fallback, a new holder created between the last read and the delete survives the
// takeover where deletes can be tied to the version read.
TEST_F(BucketLockTest, VersionedDeleteNeverRemovesANewHolder) {
  bucket_->conditional_writes = false;
  bucket_->put(kKey, kExpired);
  bucket_->before = [&](const std::string& op) {
    if (op == "delete-if") {
      bucket_->erase(kKey);
      bucket_->put(kKey,
                   R"({"execution_id":"fast","acquired_at_epoch_secs":1700000000,"ttl_secs":60})");
    }
  };
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e1"));
  EXPECT_EQ(holder(), "fast");
}

TEST_F(BucketLockTest, HolderCheckedReleaseDeletesOnlyTheVersionItRead) {
  bucket_->ops.clear();
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));  // absent
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"get"}));

  ASSERT_TRUE(*lock_.acquire("orders", 60s, "e1"));
  bucket_->ops.clear();
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"get", "delete-if"}));
  EXPECT_FALSE(bucket_->body(kKey).has_value());

  // Another holder's lock, or a record nobody can vouch for, is left in place.
  for (const std::string& body : {std::string(R"({"execution_id":"e2","acquired_at_epoch_secs":1,
                                               "ttl_secs":0})"),
                                  std::string("garbage")}) {
    SCOPED_TRACE(body);
    bucket_->put(kKey, body);
    EXPECT_FALSE(*lock_.release_if_held("orders", "e1"));
    EXPECT_EQ(*bucket_->body(kKey), body);
  }

  // A takeover between the read and the delete wins.
  bucket_->put(kKey, R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":0})");
  bucket_->before = [&](const std::string& op) {
    if (op == "delete-if") {
      bucket_->put(kKey,
                   R"({"execution_id":"e3","acquired_at_epoch_secs":1700000000,"ttl_secs":60})");
    }
  };
  EXPECT_FALSE(*lock_.release_if_held("orders", "e1"));
  EXPECT_EQ(holder(), "e3");
  bucket_->before = nullptr;

  // A store without conditional deletes gets the plain one after the holder check.
  bucket_->conditional_deletes = false;
  bucket_->put(kKey, R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":0})");
  bucket_->ops.clear();
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"get", "delete-if", "delete"}));
  EXPECT_FALSE(bucket_->body(kKey).has_value());

  bucket_->put(kKey, R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":0})");
  bucket_->fail_deletes = true;
  EXPECT_EQ(lock_.release_if_held("orders", "e1").error().to_string(), "I/O error: AccessDenied");
}

// A holder renews its own record, in the same compact form with a fresh acquisition time, by an
// overwrite tied to the version its last write gave (or, where that is not known, the version it
// read); a takeover in between wins.
TEST_F(BucketLockTest, RenewalRewritesOnlyTheHoldersOwnRecord) {
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e1"));  // absent: nothing is created

  ASSERT_TRUE(*lock_.acquire("orders", 3s, "e1"));
  clock_.advance(2s);
  bucket_->ops.clear();
  EXPECT_TRUE(*lock_.renew("orders", 3s, "e1"));
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"replace-if"}));
  EXPECT_EQ(*bucket_->body(kKey),
            R"({"execution_id":"e1","acquired_at_epoch_secs":1700000002,"ttl_secs":3})");
  clock_.advance(2s);  // past the first acquisition's expiry, within the renewed one
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e2"));

  for (const std::string& body :
       {std::string(R"({"execution_id":"e2","acquired_at_epoch_secs":1,"ttl_secs":0})"),
        std::string("garbage")}) {
    SCOPED_TRACE(body);
    bucket_->put(kKey, body);
    EXPECT_FALSE(*lock_.renew("orders", 3s, "e1"));
    EXPECT_EQ(*bucket_->body(kKey), body);
  }

  const std::string taken =
      R"({"execution_id":"e3","acquired_at_epoch_secs":1700000004,"ttl_secs":60})";
  bucket_->put(kKey, R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":0})");
  bucket_->before = [&](const std::string& op) {
    if (op == "replace-if") bucket_->put(kKey, taken);
  };
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e1"));
  EXPECT_EQ(*bucket_->body(kKey), taken);
  bucket_->before = nullptr;

  // Never an unconditional overwrite: it could replace another holder's lock.
  bucket_->put(kKey, R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":0})");
  bucket_->conditional_writes = false;
  bucket_->ops.clear();
  EXPECT_EQ(lock_.renew("orders", 3s, "e1").error().to_string(),
            "I/O error: the store refuses the conditional overwrite of "
            "'team-a/locks/orders.lock' that a renewal needs");
  EXPECT_EQ(bucket_->ops, (std::vector<std::string>{"get", "replace-if"}));
  EXPECT_EQ(lock_.renew("..", 3s, "e1").error().kind, StorageError::Kind::kInvalidFilename);
}

// A renewal is one overwrite of the version the holder's last write gave (its acquire, by create
// or by takeover, or its last renewal). Where that version is not known, or the record has
// another one since, the record is read, its holder checked and the version read overwritten: a
// renewal whose answer was lost after it landed is renewed again, a takeover since that write
// makes the renewal fail and stays.
TEST_F(BucketLockTest, ARenewalOverwritesTheVersionItsHoldersLastWriteGave) {
  const std::string mine = R"({"execution_id":"e1","acquired_at_epoch_secs":1,"ttl_secs":3})";
  const std::string taken =
      R"({"execution_id":"e2","acquired_at_epoch_secs":1700000000,"ttl_secs":60})";
  struct Case {
    const char* what;
    std::function<void()> before_renewal;
    bool renewed;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"after the acquire", [] {}, true, {"replace-if"}},
      {"after a renewal",
       [&] { ASSERT_TRUE(*lock_.renew("orders", 3s, "e1")); },
       true,
       {"replace-if"}},
      {"after a takeover",
       [&] {
         bucket_->erase(kKey);
         bucket_->put(kKey, kExpired);
         ASSERT_TRUE(*lock_.acquire("orders", 3s, "e1"));
       },
       true,
       {"replace-if"}},
      {"no version given by the writes",
       [&] {
         bucket_->versions_written = false;
         ASSERT_TRUE(lock_.release("orders").ok());
         ASSERT_TRUE(*lock_.acquire("orders", 3s, "e1"));
       },
       true,
       {"get", "replace-if"}},
      {"written by a renewal whose answer was lost",
       [&] { bucket_->put(kKey, mine); },
       true,
       {"replace-if", "get", "replace-if"}},
      {"taken over", [&] { bucket_->put(kKey, taken); }, false, {"replace-if", "get"}},
      {"released", [&] { bucket_->erase(kKey); }, false, {"replace-if", "get"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bucket_->versions_written = true;
    bucket_->erase(kKey);
    ASSERT_TRUE(*lock_.acquire("orders", 3s, "e1"));
    c.before_renewal();
    bucket_->ops.clear();
    EXPECT_EQ(*lock_.renew("orders", 3s, "e1"), c.renewed);
    EXPECT_EQ(bucket_->ops, c.ops);
    if (c.renewed) {
      EXPECT_EQ(holder(), "e1");
      // The version this renewal gave (if any) is the one the next renewal names.
      bucket_->ops.clear();
      EXPECT_TRUE(*lock_.renew("orders", 3s, "e1"));
      EXPECT_EQ(bucket_->ops,
                bucket_->versions_written ? std::vector<std::string>{"replace-if"} : c.ops);
    } else if (bucket_->body(kKey)) {
      EXPECT_EQ(*bucket_->body(kKey), taken);
    }
    ASSERT_TRUE(lock_.release("orders").ok());
  }
}

// By the conditional replace, and in the fallback with versioned deletes.
TEST_F(BucketLockTest, TakeoverRaceAmongThreadsHasOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  bucket_->before = [](const std::string&) { std::this_thread::yield(); };
  for (int round = 0; round < kRounds; ++round) {
    bucket_->conditional_writes = round % 4 < 2;
    bucket_->put(kKey, round % 2 ? "{}" : kExpired);
    std::atomic<int> winners{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto got = lock_.acquire("orders", 3600s, "t" + std::to_string(t));
        ASSERT_TRUE(got.ok());
        if (*got) ++winners;
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage
