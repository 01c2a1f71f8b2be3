// The renewer against a store that stalls, one slower than the renewal interval and one that never
// answers: a stall that ends before the lease does is survived by a prompt retry, a longer one
// loses the lease for good, a store that answers well within the lease keeps it, a renewal stuck
// on one lock delays no other lock's, however many more locks fall due than the pool has
// threads, and when every thread is busy the lease nearest its end goes first. A bucket lock on a
// store slower than half a request's limit keeps a short lease, and still finds a takeover.
#include "runtime/storage/lock_renewal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "runtime/storage/bucket_lock.h"
#include "runtime/storage/held_lock.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/granting_lock.h"
#include "support/log_capture.h"
#include "support/threads.h"

namespace vrel::runtime::storage {
namespace {
namespace VREL_UNITY_ID {

using namespace std::chrono_literals;
using MonoTime = base::Clock::MonoTime;
using vrel::testing::eventually;

// Acquires and releases as asked; renewals are each fixture's own.
using FakeLock = testing::GrantingLock;

// The requests of a slow store, on the test's clock: each waits for its answer until the instant
// it is answered, unless its caller gives up first, at the deadline of the bound it was given,
// read on the test's clock (no real time enters), or its stop is requested.
class SlowRequests {
 public:
  enum class Outcome { kAnswered, kGivenUp, kStopped };

  explicit SlowRequests(base::ManualClock& clock) : clock_(clock) {}

  Outcome wait(MonoTime answer, const base::Bound& bound) {
    const MonoTime give_up = bound.deadline_on(clock_).value_or(MonoTime::max());
    const MonoTime at = std::min(answer, give_up);
    set_hanging(at);
    const bool came = base::wait_until(clock_, at, bound.stop);
    set_hanging(std::nullopt);
    if (!came) return Outcome::kStopped;
    if (at < answer) {
      std::lock_guard lock(mutex_);
      given_up_at_.push_back(give_up);
      return Outcome::kGivenUp;
    }
    return Outcome::kAnswered;
  }

  // wait() as a store call ends: the answer, or the error its caller sees.
  StorageResult<void> answered(MonoTime answer, const base::Bound& bound) {
    switch (wait(answer, bound)) {
      case Outcome::kStopped:
        return base::Err{StorageError::stopped(StorageError::io("cancelled"))};
      case Outcome::kGivenUp:
        return base::Err{StorageError::io("timed out")};
      case Outcome::kAnswered:
        break;
    }
    return {};
  }

  // Until when the request under way waits for its answer, if one does.
  std::optional<MonoTime> hanging() {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  // When each request that its caller gave up before the answer was given up.
  std::vector<MonoTime> given_up_at() {
    std::lock_guard lock(mutex_);
    return given_up_at_;
  }

 private:
  void set_hanging(std::optional<MonoTime> until) {
    std::lock_guard lock(mutex_);
    hanging_ = until;
  }

  base::ManualClock& clock_;
  std::mutex mutex_;
  std::optional<MonoTime> hanging_;
  std::vector<MonoTime> given_up_at_;
};

// A store that answers a renewal sent at one instant at the instant `answer_at` gives for it, on
// the test's clock, unless its caller gives up first. A renewal answered at the instant it is
// sent succeeds at once.
class AnsweringLock : public FakeLock {
 public:
  AnsweringLock(base::ManualClock& clock, std::function<MonoTime(MonoTime sent)> answer_at)
      : requests(clock), clock_(clock), answer_at_(std::move(answer_at)) {}

  StorageResult<bool> do_renew(std::string_view, std::chrono::nanoseconds, std::string_view,
                               const base::Bound& bound) override {
    const MonoTime sent = clock_.monotonic();
    const MonoTime answer = answer_at_(sent);
    if (answer > sent) VREL_TRY_VOID(requests.answered(answer, bound));
    std::lock_guard lock(mutex_);
    renewed_at_.push_back(clock_.monotonic());
    return true;
  }

  std::optional<MonoTime> hanging() { return requests.hanging(); }
  std::vector<MonoTime> renewed_at() {
    std::lock_guard lock(mutex_);
    return renewed_at_;
  }
  std::vector<MonoTime> given_up_at() { return requests.given_up_at(); }

  SlowRequests requests;

 private:
  base::ManualClock& clock_;
  const std::function<MonoTime(MonoTime)> answer_at_;
  std::mutex mutex_;
  std::vector<MonoTime> renewed_at_;
};

// Moves the clock from event to event (a renewal falling due, a request giving up or being
// answered), each time once the renewer has done what fell due, until `end`, or until `stop`
// holds while nothing is under way or due.
void run_renewals_until(base::ManualClock& clock, SlowRequests& requests, LockRenewer& renewer,
                        LockRenewer::Id id, MonoTime end, const std::function<bool()>& stop) {
  for (;;) {
    std::optional<MonoTime> next;
    ASSERT_TRUE(eventually([&] {
      const MonoTime now = clock.monotonic();
      const auto hanging = requests.hanging();
      const auto due = renewer.next_due(id);
      next = hanging && *hanging > now ? hanging : due && *due > now ? due : std::nullopt;
      return next || (!hanging && !due && stop());
    }));
    if (!next || *next > end) return;
    clock.advance(*next - clock.monotonic());
  }
}

TEST(LockRenewerTest, AStallThatEndsBeforeTheLeaseIsSurvivedALongerOneLosesIt) {
  // TTL 600 s: renewed every 200 s, the first renewal at +200 s, the lease running to +600 s.
  struct Case {
    const char* what;
    std::chrono::seconds from;
    std::chrono::seconds length;
    bool kept;
  };
  const Case cases[] = {
      {"a third of the TTL and more, from the first renewal on", 200s, 210s, true},
      {"half of the TTL, from the first renewal on", 200s, 300s, true},
      {"nearly all of the lease, from the acquire on", 0s, 550s, true},
      {"longer than the lease", 200s, 700s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::take_warning_lines();
    base::ManualClock clock;
    const MonoTime start = clock.monotonic();
    const MonoTime from = start + c.from;
    const MonoTime until = from + c.length;
    auto lock = std::make_shared<AnsweringLock>(
        clock, [=](MonoTime sent) { return sent >= from && sent < until ? until : sent; });
    LockRenewer renewer(clock);
    HeldLock held(lock, "orders", "holder-1", 600s, "test::target", std::nullopt, &renewer);
    ASSERT_TRUE(held.renewal());
    const auto first_deadline = held.lease()->deadline();

    // Up to just before the lease would run out when kept, and past the stall's end when not.
    run_renewals_until(clock, lock->requests, renewer, *held.renewal(),
                       start + (c.kept ? 599s : c.from + c.length + 100s),
                       [&] { return held.lease()->lost(); });

    const auto renewed = lock->renewed_at();
    if (c.kept) {
      // Renewed the moment the store answered again, well before the lease ran out.
      EXPECT_FALSE(renewed.empty());
      if (!renewed.empty()) {
        EXPECT_EQ(renewed.front(), start + c.from + c.length);
      }
      EXPECT_FALSE(held.lease()->lost());
      EXPECT_GT(held.lease()->deadline(), first_deadline);
    } else {
      // Several retries within the lease, none bounded past its end, the last one given all
      // that was left; then lost at its deadline, and never renewed again once the store
      // answers.
      const auto given_up = lock->given_up_at();
      EXPECT_GE(given_up.size(), 4u);
      for (const MonoTime at : given_up) EXPECT_LE(at, start + 600s);
      if (!given_up.empty()) {
        EXPECT_GT(given_up.back(), start + 599s);
      }
      EXPECT_TRUE(renewed.empty());
      EXPECT_TRUE(held.lease()->lost());
      EXPECT_EQ(renewer.next_due(*held.renewal()), std::nullopt);
    }
    for (const std::string& line : testing::take_warning_lines()) {
      EXPECT_EQ(line,
                "test::target failed to renew sync lock asset_name=orders error=I/O error: timed "
                "out");
    }
  }
}

// A store that answers every renewal later than the renewal interval, but well within the lease:
// each request is given at least a second, and the next one is sent an interval after the last
// one was, so the lease is kept round after round and no request is given up.
TEST(LockRenewerTest, AStoreSlowerThanTheIntervalButWellWithinTheLeaseKeepsIt) {
  testing::take_warning_lines();
  base::ManualClock clock;
  const MonoTime start = clock.monotonic();
  auto lock = std::make_shared<AnsweringLock>(clock, [](MonoTime sent) { return sent + 800ms; });
  LockRenewer renewer(clock);
  // TTL 2 s: renewed every 667 ms. Without a Lease, what is left is read on the test's clock only.
  auto id = renewer.add({lock, "orders", "holder-1", 2s, "test::target", nullptr});
  ASSERT_TRUE(id.ok());

  run_renewals_until(clock, lock->requests, renewer, *id, start + 20s,
                     [&] { return !lock->given_up_at().empty(); });
  EXPECT_EQ(lock->given_up_at(), std::vector<MonoTime>{});
  // About one renewal per 810 ms (the answer, then the shortest pause).
  EXPECT_GE(lock->renewed_at().size(), 20u);
  EXPECT_TRUE(renewer.next_due(*id) || lock->hanging());
  EXPECT_EQ(testing::take_warning_lines(), std::vector<std::string>{});
}

// A bucket with versioned conditional writes whose every request, once `slow` is set, takes
// `latency` on the test's clock. Counts the overwrites that landed.
class SlowBucket : public LockBucket {
 public:
  SlowBucket(base::ManualClock& clock, std::chrono::nanoseconds latency)
      : requests(clock), clock_(clock), latency_(latency) {}

  StorageResult<Created> try_create(const std::string& key, const std::string& body) override {
    return try_create(key, body, base::Bound{});
  }
  StorageResult<std::optional<BucketObject>> get(const std::string& key) override {
    return get(key, base::Bound{});
  }
  StorageResult<DeleteOutcome> remove(const std::string& key,
                                      const std::optional<std::string>& if_version) override {
    return remove(key, if_version, base::Bound{});
  }
  StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                  const std::string& version) override {
    return replace(key, body, version, base::Bound{});
  }

  StorageResult<Created> try_create(const std::string& key, const std::string& body,
                                    const base::Bound& bound) override {
    VREL_TRY_VOID(answer(bound));
    std::lock_guard lock(mutex_);
    if (objects_.count(key)) return Created{};
    return Created{true, put_locked(key, body)};
  }
  StorageResult<std::optional<BucketObject>> get(const std::string& key,
                                                 const base::Bound& bound) override {
    VREL_TRY_VOID(answer(bound));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::optional<BucketObject>();
    ++reads_[it->second.body];
    return std::optional<BucketObject>(it->second);
  }
  StorageResult<DeleteOutcome> remove(const std::string& key,
                                      const std::optional<std::string>& if_version,
                                      const base::Bound& bound) override {
    VREL_TRY_VOID(answer(bound));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return DeleteOutcome::kNotFound;
    if (if_version && it->second.version != *if_version) return DeleteOutcome::kVersionMismatch;
    objects_.erase(it);
    return DeleteOutcome::kDeleted;
  }
  StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                  const std::string& version, const base::Bound& bound) override {
    VREL_TRY_VOID(answer(bound));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.version != version) return Replaced{};
    ++overwrites_;
    return Replaced{ReplaceOutcome::kReplaced, put_locked(key, body)};
  }

  // Another holder's write, at once.
  void put(const std::string& key, const std::string& body) {
    std::lock_guard lock(mutex_);
    put_locked(key, body);
  }
  std::string body(const std::string& key) {
    std::lock_guard lock(mutex_);
    return objects_.at(key).body;
  }
  std::size_t overwrites() {
    std::lock_guard lock(mutex_);
    return overwrites_;
  }
  // How many reads gave a record with this body.
  std::size_t reads_of(const std::string& body) {
    std::lock_guard lock(mutex_);
    return reads_[body];
  }

  SlowRequests requests;
  std::atomic<bool> slow{false};

 private:
  StorageResult<void> answer(const base::Bound& bound) {
    if (!slow) return {};
    return requests.answered(clock_.monotonic() + latency_, bound);
  }
  std::string put_locked(const std::string& key, const std::string& body) {
    BucketObject& object = objects_[key];
    object = {body, std::to_string(++next_version_)};
    return object.version;
  }

  base::ManualClock& clock_;
  const std::chrono::nanoseconds latency_;
  std::mutex mutex_;
  std::map<std::string, BucketObject> objects_;
  unsigned long next_version_ = 0;
  std::size_t overwrites_ = 0;
  std::map<std::string, std::size_t> reads_;
};

// A bucket that takes 600 ms for every request, at TTL 3 s (renewed every second, each request
// given a second): a renewal is one overwrite conditioned on the version the holder's last write
// gave, so the lease is kept round after round. A takeover since that write still makes the next
// renewal fail, and the new holder's record stays.
TEST(LockRenewerTest, ABucketThatTakes600MsPerRequestKeepsALeaseOf3Seconds) {
  testing::take_warning_lines();
  base::ManualClock clock{base::ManualClock::WallTime{std::chrono::seconds(1'700'000'000)}};
  const MonoTime start = clock.monotonic();
  auto bucket = std::make_shared<SlowBucket>(clock, 600ms);
  auto lock = std::make_shared<BucketSyncLock>(bucket, std::nullopt, clock);
  ASSERT_TRUE(*lock->acquire("orders", 3s, "holder-1"));
  bucket->slow = true;
  LockRenewer renewer(clock);
  auto id = renewer.add({lock, "orders", "holder-1", 3s, "test::target", nullptr});
  ASSERT_TRUE(id.ok());

  run_renewals_until(clock, bucket->requests, renewer, *id, start + 20s,
                     [&] { return !bucket->requests.given_up_at().empty(); });
  EXPECT_EQ(bucket->requests.given_up_at(), std::vector<MonoTime>{});
  // About one renewal a second.
  EXPECT_GE(bucket->overwrites(), 15u);
  EXPECT_EQ(testing::take_warning_lines(), std::vector<std::string>{});
  ASSERT_TRUE(renewer.next_due(*id) || bucket->requests.hanging()) << "the lease was lost";

  // Once a read finds the new holder's record, the renewal ends with the takeover's warning.
  const std::string taken =
      R"({"execution_id":"holder-2","acquired_at_epoch_secs":1700000020,"ttl_secs":60})";
  bucket->put("locks/orders.lock", taken);
  run_renewals_until(clock, bucket->requests, renewer, *id, start + 40s,
                     [&] { return bucket->reads_of(taken) > 0; });
  std::vector<std::string> warnings;
  const std::string taken_over =
      "test::target sync lock was taken over by another holder while the sync ran "
      "asset_name=orders";
  EXPECT_TRUE(eventually([&] {
    for (std::string& line : testing::take_warning_lines()) warnings.push_back(std::move(line));
    return !warnings.empty() && warnings.back() == taken_over;
  })) << ::testing::PrintToString(warnings);
  EXPECT_EQ(renewer.next_due(*id), std::nullopt);
  EXPECT_EQ(bucket->body("locks/orders.lock"), taken);
}

// Every renewal answers at once, except that of the lock "stuck", which never answers until its
// renewal is stopped.
class OneStuckLock : public FakeLock {
 public:
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds, std::string_view,
                               const base::Bound& bound) override {
    if (name == "stuck") {
      gate.pass(bound.stop);
      return base::Err{StorageError::stopped(StorageError::io("cancelled"))};
    }
    std::lock_guard lock(mutex_);
    ++renewals_[std::string(name)];
    return true;
  }
  std::size_t renewals(const std::string& name) {
    std::lock_guard lock(mutex_);
    return renewals_[name];
  }

  // Never released.
  testing::Gate gate;

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> renewals_;
};

TEST(LockRenewerTest, ARenewalThatNeverAnswersDelaysNoOtherEvenPastThePoolsBound) {
  const std::size_t threads_before = testing::thread_count();
  constexpr std::size_t kLocks = kRenewalThreads * 5;
  base::ManualClock clock;
  auto lock = std::make_shared<OneStuckLock>();
  LockRenewer renewer(clock);
  std::vector<std::unique_ptr<HeldLock>> held;
  // The stuck lock first: it falls due before all the others.
  held.push_back(std::make_unique<HeldLock>(lock, "stuck", "holder", 600s, "test::target",
                                            std::nullopt, &renewer));
  for (std::size_t i = 1; i < kLocks; ++i) {
    held.push_back(std::make_unique<HeldLock>(lock, "asset-" + std::to_string(i), "holder", 600s,
                                              "test::target", std::nullopt, &renewer));
  }
  std::vector<base::process::BootTime> deadlines;
  for (const auto& h : held) deadlines.push_back(h->lease()->deadline());

  // Two rounds in which every lock falls due at once, five times as many as the pool's threads.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    clock.advance(200s);
    // Renewed, and the next renewal due (one interval on) before the clock moves again.
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 1; i < kLocks; ++i) {
        if (lock->renewals("asset-" + std::to_string(i)) < round) return false;
        if (renewer.next_due(*held[i]->renewal()) != clock.monotonic() + 200s) return false;
      }
      return true;
    }));
    for (std::size_t i = 1; i < kLocks; ++i) {
      EXPECT_GT(held[i]->lease()->deadline(), deadlines[i]) << i;
      deadlines[i] = held[i]->lease()->deadline();
    }
    EXPECT_EQ(lock->gate.inside(), 1u);
  }
  // The stuck lock was never sent a second renewal while its first hung.
  EXPECT_EQ(lock->gate.most_inside(), 1u);
  // The timer thread, the pool's threads and their starter.
  EXPECT_LE(testing::thread_count(), threads_before + 1 + kRenewalThreads + 1);
  EXPECT_EQ(renewer.next_due(*held[0]->renewal()), std::nullopt);

  // Its release stops the renewal that hangs, which then ends at once.
  held.clear();
  EXPECT_EQ(lock->gate.stopped(), 1u);
  EXPECT_EQ(lock->gate.inside(), 0u);
}

// Renewals of "stuck-..." locks never answer until stopped; the others answer at once, in the
// order recorded.
class OrderedLock : public FakeLock {
 public:
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds, std::string_view,
                               const base::Bound& bound) override {
    if (name.starts_with("stuck-")) {
      gate.pass(bound.stop);
      return base::Err{StorageError::stopped(StorageError::io("cancelled"))};
    }
    std::lock_guard lock(mutex_);
    renewed_.emplace_back(name);
    return true;
  }
  std::vector<std::string> renewed() {
    std::lock_guard lock(mutex_);
    return renewed_;
  }

  testing::Gate gate;  // never released

 private:
  std::mutex mutex_;
  std::vector<std::string> renewed_;
};

TEST(LockRenewerTest, WithEveryThreadBusyTheLeaseThatRunsOutFirstIsRenewedFirst) {
  base::ManualClock clock;
  auto lock = std::make_shared<OrderedLock>();
  LockRenewer renewer(clock);
  std::vector<std::unique_ptr<HeldLock>> stuck;
  for (std::size_t i = 0; i < kRenewalThreads; ++i) {
    stuck.push_back(std::make_unique<HeldLock>(lock, "stuck-" + std::to_string(i), "holder", 600s,
                                               "test::target", std::nullopt, &renewer));
  }
  clock.advance(200s);
  ASSERT_TRUE(eventually([&] { return lock->gate.inside() == kRenewalThreads; }));

  // Both fall due together; "later" comes first in the timers, but "sooner" has 100 s less of
  // its lease left.
  HeldLock later(lock, "later", "holder", 600s, "test::target", std::nullopt, &renewer);
  HeldLock sooner(lock, "sooner", "holder", 600s, "test::target",
                  base::process::BootClock::now() - 100s, &renewer);
  ASSERT_EQ(renewer.next_due(*later.renewal()), renewer.next_due(*sooner.renewal()));
  clock.advance(200s);
  ASSERT_TRUE(eventually(
      [&] { return !renewer.next_due(*later.renewal()) && !renewer.next_due(*sooner.renewal()); }));
  EXPECT_TRUE(lock->renewed().empty());

  // One thread comes free: it renews both, the one that runs out first first.
  stuck.erase(stuck.begin());
  ASSERT_TRUE(eventually([&] { return lock->renewed().size() == 2; }));
  EXPECT_EQ(lock->renewed(), (std::vector<std::string>{"sooner", "later"}));
  stuck.clear();
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage
