// The fair pool shares its threads among clients: one client never takes the threads kept for
// clients that run nothing, a thread that comes free goes to the client running the fewest jobs,
// each client's jobs start in its own order, and waiting jobs end on their stop or their client's
// end without a thread.
#include "base/thread/fair_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/gate.h"

namespace vrel::base::thread {
namespace {
namespace VREL_UNITY_ID {

using Refusal = FairPool::Refusal;
using vrel::testing::eventually;

std::string refusal_text(Refusal why) {
  switch (why) {
    case Refusal::kStopped:
      return "stopped";
    case Refusal::kClosed:
      return "closed";
    case Refusal::kNoThread:
      return "no thread";
  }
  return "?";
}

// Jobs named by the test, each held at its own gate until the test releases it, recording which
// started and which were refused (and on which thread). Thread-safe.
class Jobs {
 public:
  void submit(FairPool::Client& client, const std::string& name, std::stop_token stop = {}) {
    vrel::testing::Gate* gate = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto& slot = gates_[name];
      slot = std::make_unique<vrel::testing::Gate>();
      gate = slot.get();
    }
    client.submit(
        std::move(stop),
        [this, name, gate] {
          {
            std::lock_guard lock(mutex_);
            started_.push_back(name);
            most_running_ = std::max(most_running_, ++running_);
          }
          gate->pass();
          std::lock_guard lock(mutex_);
          --running_;
          ended_.push_back(name);
        },
        [this, name](Refusal why) {
          std::lock_guard lock(mutex_);
          refused_.push_back(name + " " + refusal_text(why));
          refused_on_.push_back(std::this_thread::get_id());
        });
  }

  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    gates_.at(name)->release();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    for (auto& [name, gate] : gates_) gate->release();
  }

  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<std::string> refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  std::vector<std::thread::id> refused_on() const {
    std::lock_guard lock(mutex_);
    return refused_on_;
  }
  std::size_t most_running() const {
    std::lock_guard lock(mutex_);
    return most_running_;
  }

  // Waits (under the watchdog) until the jobs started are `want`, in any order, and stay so while
  // the pool hands out what it would hand out now.
  [[nodiscard]] bool started_are(std::vector<std::string> want, const FairPool& pool) const {
    std::sort(want.begin(), want.end());
    return eventually([&] {
      auto seen = started();
      std::sort(seen.begin(), seen.end());
      return seen == want && pool.running() == count_running();
    });
  }

 private:
  std::size_t count_running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<vrel::testing::Gate>> gates_;
  std::vector<std::string> started_;
  std::vector<std::string> ended_;
  std::vector<std::string> refused_;
  std::vector<std::thread::id> refused_on_;
  std::size_t running_ = 0;
  std::size_t most_running_ = 0;
};

// Lets every held job go when the test ends, also after a failed assertion; declared after the
// pool, so the pool's threads are joined only after it.
struct ReleaseAtEnd {
  Jobs& jobs;
  ~ReleaseAtEnd() { jobs.release_all(); }
};

std::vector<std::string> names(const std::string& prefix, int from, int to) {
  std::vector<std::string> all;
  for (int i = from; i < to; ++i) all.push_back(prefix + std::to_string(i));
  return all;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One client alone runs all threads but the kept ones, whatever it has queued; a client that
// runs nothing then starts at once. With a single thread none is kept.
TEST(FairPoolTest, AClientNeverTakesTheKeptThreads) {
  struct Case {
    std::size_t threads;
    std::size_t reserve;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 1}, Case{4, 1}, Case{16, 2}}) {
    SCOPED_TRACE(c.threads);
    Jobs jobs;
    FairPool pool(c.threads);
    ReleaseAtEnd release{jobs};
    EXPECT_EQ(pool.max_threads(), c.threads);
    EXPECT_EQ(pool.reserve(), c.reserve);
    auto slow = pool.add_client();
    auto quick = pool.add_client();
    const int cap = static_cast<int>(c.threads - c.reserve);
    for (const auto& name : names("slow", 0, cap + 5)) jobs.submit(*slow, name);
    ASSERT_TRUE(jobs.started_are(names("slow", 0, cap), pool));
    EXPECT_EQ(pool.waiting(), 5u);

    jobs.submit(*quick, "quick0");
    if (c.reserve == 0) {
      EXPECT_EQ(pool.waiting(), 6u);
      jobs.release_all();
      ASSERT_TRUE(eventually([&] { return jobs.ended().size() == 7u; }));
      continue;
    }
    ASSERT_TRUE(jobs.started_are(joined(names("slow", 0, cap), {"quick0"}), pool));
    // Again and again, while the slow ones hold their threads.
    for (int i = 1; i < 4; ++i) {
      jobs.release("quick" + std::to_string(i - 1));
      ASSERT_TRUE(eventually([&] { return jobs.ended().size() == static_cast<std::size_t>(i); }));
      jobs.submit(*quick, "quick" + std::to_string(i));
      ASSERT_TRUE(jobs.started_are(joined(names("slow", 0, cap), names("quick", 0, i + 1)), pool));
    }
    EXPECT_EQ(jobs.most_running(), c.threads - c.reserve + 1);
    jobs.release_all();
    ASSERT_TRUE(
        eventually([&] { return jobs.ended().size() == static_cast<std::size_t>(cap + 9); }));
    ASSERT_TRUE(pool.wait_idle_for(std::chrono::minutes(1)));
  }
  EXPECT_EQ(FairPool(512).reserve(), 64u);
}

// A thread that comes free goes to the client that runs the fewest jobs, and each client's jobs
// start in the order it gave them.
TEST(FairPoolTest, AFreeThreadGoesToTheClientRunningTheFewest) {
  Jobs jobs;
  FairPool pool(16);
  ReleaseAtEnd release{jobs};
  auto a = pool.add_client();
  auto b = pool.add_client();
  for (const auto& name : names("a", 0, 20)) jobs.submit(*a, name);
  ASSERT_TRUE(jobs.started_are(names("a", 0, 14), pool));
  // b runs nothing: it takes one of the two kept threads; its other jobs wait.
  for (const auto& name : names("b", 0, 3)) jobs.submit(*b, name);
  ASSERT_TRUE(jobs.started_are(joined(names("a", 0, 14), {"b0"}), pool));

  // One thread free is the last kept one: b runs a job already, so it waits too.
  jobs.release("a0");
  ASSERT_TRUE(jobs.started_are(joined(names("a", 0, 14), {"b0"}), pool));
  // From then on b, which runs fewer, comes first, and a's next job only after b's.
  jobs.release("a1");
  ASSERT_TRUE(jobs.started_are(joined(names("a", 0, 14), {"b0", "b1"}), pool));
  jobs.release("a2");
  ASSERT_TRUE(jobs.started_are(joined(names("a", 0, 14), {"b0", "b1", "b2"}), pool));
  jobs.release("a3");
  ASSERT_TRUE(jobs.started_are(joined(names("a", 0, 15), {"b0", "b1", "b2"}), pool));

  jobs.release_all();
  ASSERT_TRUE(eventually([&] { return jobs.ended().size() == 23u; }));
  EXPECT_TRUE(jobs.refused().empty());
}

// A waiting job's stop ends it at once on the stopping thread, without a thread of the pool, and
// drops what it owns before it says so; a stop already requested refuses the job at once.
TEST(FairPoolTest, AStopEndsAWaitWithoutAThread) {
  Jobs jobs;
  FairPool pool(2);
  ReleaseAtEnd release{jobs};
  auto client = pool.add_client();
  jobs.submit(*client, "running");
  ASSERT_TRUE(jobs.started_are({"running"}, pool));
  std::stop_source stop;
  for (const auto& name : names("queued", 0, 3)) jobs.submit(*client, name, stop.get_token());
  auto owned = std::make_shared<int>(0);
  bool dropped_first = false;
  client->submit(
      stop.get_token(), [owned] {},
      [&, weak = std::weak_ptr<int>(owned)](Refusal) { dropped_first = weak.expired(); });
  owned.reset();
  EXPECT_EQ(pool.waiting(), 4u);

  stop.request_stop();
  auto refused = jobs.refused();
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused,
            (std::vector<std::string>{"queued0 stopped", "queued1 stopped", "queued2 stopped"}));
  for (const auto& id : jobs.refused_on()) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(dropped_first);
  EXPECT_EQ(pool.waiting(), 0u);
  EXPECT_EQ(pool.running(), 1u);

  jobs.submit(*client, "late", stop.get_token());
  EXPECT_EQ(jobs.refused().back(), "late stopped");
  jobs.release("running");
  ASSERT_TRUE(pool.wait_idle_for(std::chrono::minutes(1)));
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"running"});
}

// A client that goes refuses its waiting jobs and lets its running ones end; the pool's end
// refuses what waits before it waits for what runs.
TEST(FairPoolTest, WaitingJobsAreRefusedWhenTheirClientOrThePoolGoes) {
  Jobs jobs;
  auto pool = std::make_unique<FairPool>(2);
  ReleaseAtEnd release{jobs};
  auto gone = pool->add_client();
  auto kept = pool->add_client();
  jobs.submit(*gone, "gone0");
  jobs.submit(*gone, "gone1");
  ASSERT_TRUE(jobs.started_are({"gone0"}, *pool));
  gone.reset();
  EXPECT_EQ(jobs.refused(), std::vector<std::string>{"gone1 closed"});

  jobs.submit(*kept, "kept0");
  jobs.submit(*kept, "kept1");
  ASSERT_TRUE(jobs.started_are({"gone0", "kept0"}, *pool));
  auto ending = std::async(std::launch::async, [&] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return jobs.refused().size() == 2u; }));
  EXPECT_EQ(jobs.refused().back(), "kept1 closed");
  jobs.release_all();
  ASSERT_EQ(ending.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(jobs.ended().size(), 2u);

  // A client that outlives its pool refuses what it is given.
  jobs.submit(*kept, "after");
  EXPECT_EQ(jobs.refused().back(), "after closed");
}

// Far more work than threads, from many clients on many threads at once: everything runs, and
// never more at once than the pool's threads.
TEST(FairPoolTest, MoreWorkThanThePoolHoldsAllRuns) {
  constexpr int kClients = 20;
  constexpr int kJobs = 50;
  FairPool pool(4);
  std::mutex mutex;
  std::map<int, std::vector<int>> order;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  std::vector<std::shared_ptr<FairPool::Client>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(pool.add_client());
  std::vector<std::thread> submitters;
  for (int c = 0; c < kClients; ++c) {
    submitters.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        clients[c]->submit(
            {},
            [&, c, j] {
              const int now = ++running;
              int seen = most.load();
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
              {
                std::lock_guard lock(mutex);
                order[c].push_back(j);
              }
              --running;
              ++done;
            },
            [](Refusal) { ADD_FAILURE() << "refused"; });
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  ASSERT_TRUE(eventually([&] { return done == kClients * kJobs; }));
  EXPECT_LE(most.load(), 4);
  std::vector<int> all(kJobs);
  for (int j = 0; j < kJobs; ++j) all[j] = j;
  for (int c = 0; c < kClients; ++c) {
    std::sort(order[c].begin(), order[c].end());
    EXPECT_EQ(order[c], all) << c;
  }
  ASSERT_TRUE(pool.wait_idle_for(std::chrono::minutes(1)));
  EXPECT_EQ(pool.waiting(), 0u);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::thread
