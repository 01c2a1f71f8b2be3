// The controller's building blocks on their own: the event queue's order and hook, also with many
// posters at once, the semaphore's permits, waiters and cancellation, the shutdown signal's
// subscriptions, the bound that the signal puts on a lock release already under way, and the order
// in which the calls to the suspended store land.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/kind/connection/cancellable_semaphore.h"
#include "runtime/serve/controller/event_queue.h"
#include "runtime/serve/controller/record_queue.h"
#include "runtime/serve/controller/shutdown_release_lock.h"
#include "runtime/serve/controller/shutdown_signal.h"
#include "runtime/serve/controller/silent_bucket.h"
#include "runtime/serve/memory_suspended_store.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using kind::connection::CancellableSemaphore;

// The hook hears the first post after the taker found the queue drained, not every post: the
// taker takes what follows with it.
TEST(EventQueueTest, EventsComeInPostedOrderAndTheHookHearsThePostThatWakesUntilCleared) {
  EventQueue<std::string> queue;
  int heard = 0;
  queue.set_on_post([&] { ++heard; });
  queue.post("a");
  queue.post("b");
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(queue.try_take(), "a");
  EXPECT_TRUE(queue.batch_left());
  // Posted while the taker hands out what it took: it comes after, and wakes the taker again.
  queue.post("c");
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(queue.try_take(), "b");
  EXPECT_FALSE(queue.batch_left());
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(queue.try_take(), "c");
  EXPECT_EQ(queue.try_take(), std::nullopt);
  EXPECT_TRUE(queue.empty());
  queue.post("d");
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(queue.try_take(), "d");

  // A task that posts after its controller has gone reaches no one.
  queue.set_on_post(nullptr);
  queue.post("late");
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(queue.try_take(), "late");
  // Events never taken go with the queue.
  queue.post("left");
}

// Many tasks ending at once, and a taker that runs only when the hook says so, as a controller's
// turn does: every event is taken once, each poster's in its order, and none waits for a wake-up
// that never comes.
TEST(EventQueueTest, PostsFromManyThreadsAreAllTakenAndWakeTheTaker) {
  constexpr int kPosters = 8;
  constexpr int kEach = 2'000;
  EventQueue<std::pair<int, int>> queue;
  std::mutex mutex;
  std::condition_variable woken;
  bool wake = false;
  queue.set_on_post([&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_one();
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.post({p, i});
    });
  }
  std::vector<int> next(kPosters, 0);
  int taken = 0;
  bool in_order = true;
  bool stalled = false;
  while (taken < kPosters * kEach && !stalled) {
    {
      std::unique_lock lock(mutex);
      // A watchdog: a lost wake-up leaves events untaken for good.
      stalled = !woken.wait_for(lock, std::chrono::minutes(1), [&] { return wake; });
      wake = false;
    }
    while (auto event = queue.try_take()) {
      in_order = in_order && event->second == next[event->first];
      next[event->first] = event->second + 1;
      ++taken;
    }
  }
  for (auto& poster : posters) poster.join();
  queue.set_on_post(nullptr);
  EXPECT_FALSE(stalled) << taken << " of " << kPosters * kEach << " taken";
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, std::vector<int>(kPosters, kEach));
  EXPECT_TRUE(queue.empty());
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

// Work that waits for a permit is handed it by whoever gives one back, in the order it came,
// and a stop ends a wait without a permit; neither holds a thread meanwhile.
TEST(CancellableSemaphoreTest, AsyncWaitersAreGrantedInOrderOrStopped) {
  auto semaphore = CancellableSemaphore::create(1);
  using Permit = CancellableSemaphore::Permit;
  std::vector<std::string> events;
  std::optional<Permit> first;
  semaphore->acquire_async({}, [&](std::optional<Permit> permit) {
    events.push_back(permit ? "first granted" : "first stopped");
    first = std::move(permit);
  });
  // Granted at once, on this thread.
  EXPECT_EQ(events, std::vector<std::string>{"first granted"});

  std::stop_source stop_second;
  std::optional<Permit> second;
  std::optional<Permit> third;
  semaphore->acquire_async(stop_second.get_token(), [&](std::optional<Permit> permit) {
    events.push_back(permit ? "second granted" : "second stopped");
    second = std::move(permit);
  });
  semaphore->acquire_async({}, [&](std::optional<Permit> permit) {
    events.push_back(permit ? "third granted" : "third stopped");
    third = std::move(permit);
  });
  stop_second.request_stop();
  // The stopped waiter is passed over: the permit goes to the next one.
  first.reset();
  EXPECT_EQ(events, (std::vector<std::string>{"first granted", "second stopped", "third granted"}));
  EXPECT_EQ(semaphore->available(), 0u);
  third.reset();
  EXPECT_EQ(semaphore->available(), 1u);

  // A stop already requested calls back at once, without a permit.
  std::stop_source stopped;
  stopped.request_stop();
  std::optional<Permit> held;
  semaphore->acquire_async({}, [&](std::optional<Permit> permit) { held = std::move(permit); });
  bool called = false;
  semaphore->acquire_async(stopped.get_token(), [&](std::optional<Permit> permit) {
    called = true;
    EXPECT_FALSE(permit.has_value());
  });
  EXPECT_TRUE(called);
  held.reset();
  EXPECT_EQ(semaphore->available(), 1u);
}

// A permit given back while a stop is being delivered passes over the waiters of that stop, also
// those not told yet: each is told it has none, instead of getting the permit only to give it
// back from inside the same call, and so on down the line.
TEST(CancellableSemaphoreTest, AStoppedWaiterGetsNoPermitBeforeItHearsItsStop) {
  using Permit = CancellableSemaphore::Permit;
  auto semaphore = CancellableSemaphore::create(1);
  std::optional<Permit> held = semaphore->acquire({});
  ASSERT_TRUE(held.has_value());
  std::stop_source stop;
  std::vector<std::string> events;
  std::optional<Permit> kept;
  for (const char* name : {"first", "second"}) {
    semaphore->acquire_async(stop.get_token(), [&, name](std::optional<Permit> permit) {
      events.push_back(std::string(name) + (permit ? " granted" : " stopped"));
    });
  }
  semaphore->acquire_async({}, [&](std::optional<Permit> permit) {
    events.push_back(permit ? "other granted" : "other stopped");
    kept = std::move(permit);
  });
  // Whichever of the stop's callbacks runs first, the permit comes back during the stop.
  std::stop_callback give_back(stop.get_token(), [&] { held.reset(); });
  stop.request_stop();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"first stopped", "other granted", "second stopped"}));
  kept.reset();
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

// A release sent before the signal to a bucket that never answers, its request limits an hour
// off: the signal cuts it and gives it the short limit, as it gives every release that starts
// after it.
TEST(ShutdownReleaseLockTest, AReleaseUnderWayAtTheSignalEndsWithinTheLimit) {
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  auto bucket = silent_bucket(*peer);
  ASSERT_TRUE(bucket);
  ShutdownSignal signal;
  ShutdownReleaseLock lock(bucket,
                           std::make_shared<ShutdownDeadline>(signal, std::chrono::seconds(1)));
  std::optional<storage::StorageResult<bool>> released;
  std::atomic<bool> done{false};
  std::thread releasing([&] {
    released.emplace(lock.release_if_held("orders", "me", base::Bound{}));
    done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return peer->requests() == 1; }));
  signal.trigger();
  const bool ended = testing::eventually([&] { return done.load(); });
  // A call still waiting is freed by closing its connection, so the test ends either way.
  if (!ended) peer.reset();
  releasing.join();
  ASSERT_TRUE(ended) << "the release kept the store's own request limits";
  EXPECT_FALSE(released->ok());
  // Made again after the cut, within the limit.
  EXPECT_EQ(peer->requests(), 2u);
}

// A suspended store that notes each call as it reaches it ("write a", "exists a", "remove a") and
// holds every call of `held` in a gate until the test releases it.
class NotedRecords : public testing::MemorySuspendedStore {
 public:
  explicit NotedRecords(std::string held) : held_(std::move(held)) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  testing::Gate gate;

 private:
  void note(const std::string& call, std::string_view asset) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call + " " + std::string(asset));
    }
    if (asset == held_) gate.pass();
  }
  StorageResult<void> do_write(const SuspendedInfo& info, const base::Bound& bound) override {
    note("write", info.asset_name);
    return MemorySuspendedStore::do_write(info, bound);
  }
  StorageResult<void> do_remove(std::string_view asset, const base::Bound& bound) override {
    note("remove", asset);
    return MemorySuspendedStore::do_remove(asset, bound);
  }
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) override {
    note("exists", asset);
    return MemorySuspendedStore::do_exists(asset, bound);
  }

  const std::string held_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The controller's part: each end taken from the queue lets its asset's next call start. Returns
// how many ends were taken in all.
std::size_t take_record_ends(ControllerQueue& queue, RecordQueue& records,
                             std::vector<state::RecordDone>& ended) {
  while (auto event = queue.try_take()) {
    auto& done = std::get<state::RecordDone>(*event);
    EXPECT_TRUE(records.ended(done.work.asset).empty());
    ended.push_back(std::move(done));
  }
  return ended.size();
}

// A RecordQueue's calls on a pool of the fixture's, with a store whose gate holds some of them.
// TearDown lets every held call go before the pool is joined, so a check that fails while one is
// held fails the test at once instead of leaving the pool waiting for it for ever.
class RecordQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (held_) held_->release();
  }

  // `store`, whose gate TearDown opens.
  template <class Store>
  std::shared_ptr<Store> gated(std::shared_ptr<Store> store) {
    held_ = std::shared_ptr<testing::Gate>(store, &store->gate);
    return store;
  }

  std::shared_ptr<ControllerQueue> queue_ = std::make_shared<ControllerQueue>();
  ShutdownSignal signal_;
  std::shared_ptr<testing::Gate> held_;
  // Last: joined once TearDown has let every call go.
  base::thread::WorkerPool pool_{4};
};

// A suspension and the clear that follows it, of one asset, land in that order however long the
// first takes, while another asset's call goes on beside them.
TEST_F(RecordQueueTest, CallsOfOneAssetLandInOrderAndOthersGoBeside) {
  using state::RecordDone;
  using state::RecordWork;
  auto store = gated(std::make_shared<NotedRecords>("a"));
  RecordQueue records(store, queue_, &pool_, {}, std::make_shared<ShutdownDeadline>(signal_));
  std::vector<RecordDone> ended;
  auto take_ends = [&] { return take_record_ends(*queue_, records, ended); };

  EXPECT_TRUE(
      records.add({RecordWork::Kind::kWrite, "a", {{"a", "why", "t", std::nullopt}}}).empty());
  EXPECT_TRUE(records.add({RecordWork::Kind::kClear, "a"}).empty());
  ASSERT_TRUE(testing::eventually([&] { return store->gate.inside() == 1; }));
  EXPECT_TRUE(records.add({RecordWork::Kind::kRead, "b"}).empty());
  ASSERT_TRUE(testing::eventually([&] { return take_ends() == 1; })) << "b waited for a";
  EXPECT_EQ(ended[0].work.asset, "b");
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"write a", "exists b"}));

  store->gate.release();
  ASSERT_TRUE(testing::eventually([&] { return take_ends() == 3; }));
  EXPECT_EQ(store->calls(),
            (std::vector<std::string>{"write a", "exists b", "exists a", "remove a"}));
  ASSERT_TRUE(ended[2].outcome.ok());
  EXPECT_TRUE(*ended[2].outcome) << "the clear found the record the write had put there";
  EXPECT_TRUE(store->records.empty());
}

// A suspended store whose first write stalls until its caller stops it, and that notes each write
// and whether its bound had a deadline.
class FirstWriteStalls : public testing::MemorySuspendedStore {
 public:
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  testing::Gate gate;

 private:
  StorageResult<void> do_write(const SuspendedInfo& info, const base::Bound& bound) override {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = writes_.empty();
      writes_.push_back(info.reason + (bound.deadline ? " by the deadline" : " unbounded"));
    }
    if (first && !gate.pass(bound.stop)) {
      return base::Err{StorageError::stopped(StorageError::io("cut"))};
    }
    return MemorySuspendedStore::do_write(info, bound);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

// A suspension decided before the signal is there for the next run: one under way at the signal
// is made again within the shutdown deadline, and one waiting behind a read still starts, while
// the read, which only a sync would need, is dropped.
TEST_F(RecordQueueTest, WritesDecidedBeforeTheSignalLandWithinTheShutdownDeadline) {
  using state::RecordDone;
  using state::RecordWork;
  auto store = gated(std::make_shared<FirstWriteStalls>());
  std::stop_source stop;
  RecordQueue records(store, queue_, &pool_, stop.get_token(),
                      std::make_shared<ShutdownDeadline>(signal_, std::chrono::minutes(1)));
  std::vector<RecordDone> ended;
  auto take_ends = [&] { return take_record_ends(*queue_, records, ended); };

  EXPECT_TRUE(
      records.add({RecordWork::Kind::kWrite, "a", {{"a", "first", "t", std::nullopt}}}).empty());
  ASSERT_TRUE(testing::eventually([&] { return store->gate.inside() == 1; }));
  EXPECT_TRUE(records.add({RecordWork::Kind::kRead, "a"}).empty());
  EXPECT_TRUE(
      records.add({RecordWork::Kind::kWrite, "a", {{"a", "second", "t", std::nullopt}}}).empty());
  // The controller at the signal: its stop, then its drain.
  signal_.trigger();
  stop.request_stop();
  EXPECT_TRUE(records.drop_reads().empty());
  ASSERT_TRUE(testing::eventually([&] { return take_ends() == 2 && records.idle(); }));
  EXPECT_EQ(store->writes(), (std::vector<std::string>{"first unbounded", "first by the deadline",
                                                       "second by the deadline"}));
  for (const RecordDone& done : ended) EXPECT_TRUE(done.ok());
  EXPECT_EQ(store->exists_calls, 0) << "the read was made";
  ASSERT_EQ(store->records.count("a"), 1u);
  EXPECT_EQ(store->records.at("a").reason, "second");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
