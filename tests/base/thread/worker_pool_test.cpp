// The worker pool runs jobs in submission order on at most its bound of threads, started as jobs
// need them by the pool rather than by the submits after the first, keeps its queue bound, and
// ends in the two ways its owners ask for: every queued job run before the join, or the queued ones
// dropped and the running ones told to stop.
#include "base/thread/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/gate.h"
#include "support/threads.h"

namespace vrel::base::thread {
namespace {
namespace VREL_UNITY_ID {

// Jobs that wait for a release (or their pool's stop), recording the order in which they ran.
class Gate : public vrel::testing::Gate {
 public:
  WorkerPool::Job held(int id, std::stop_token stop = {}) {
    return [this, id, stop] {
      pass(stop);
      std::lock_guard lock(mutex_);
      order_.push_back(id);
    };
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> order_;
};

// Lets every held job go when the test ends, also after a failed assertion.
struct ReleaseAtEnd {
  Gate& gate;
  ~ReleaseAtEnd() { gate.release(); }
};

// Counts threads against the process's count before the first pool of the suite. A thread the
// last test joined may still be listed for a moment after its join returned, so each test (and
// each case) starts once the count is back there.
class WorkerPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    baseline_ = vrel::testing::thread_count();
    // ThreadSanitizer starts a helper thread of its own with the process's first thread, and
    // keeps it: start that one now, so it never counts as a pool's.
    std::thread([] {}).join();
#if defined(__SANITIZE_THREAD__)
    ++baseline_;
#endif
  }
  void SetUp() override { ASSERT_TRUE(threads_settled()); }

  static bool threads_settled() {
    return vrel::testing::eventually([] { return vrel::testing::thread_count() == baseline_; });
  }

  static inline std::size_t baseline_ = 0;
};

// Each held job costs one thread more until the bound; past it jobs wait, and a pool nobody
// uses costs none. A pool that starts its threads as needed has one more, its starter, from the
// first job on. All-at-first starts the whole bound with the first job, and has no starter.
TEST_F(WorkerPoolTest, ThreadsStartAsJobsNeedThemUpToTheBound) {
  struct Case {
    WorkerPool::ThreadStart start;
    std::size_t jobs;
    std::size_t threads_after_first;
    std::size_t threads_after_all;
  };
  const Case cases[] = {
      {WorkerPool::ThreadStart::kAsNeeded, 2, 2, 3},
      {WorkerPool::ThreadStart::kAsNeeded, 7, 2, 4},
      {WorkerPool::ThreadStart::kAllAtFirst, 7, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "start " << static_cast<int>(c.start) << ", " << c.jobs << " jobs");
    ASSERT_TRUE(threads_settled());
    const std::size_t before = baseline_;
    Gate gate;
    {
      WorkerPool pool(3, kUnboundedQueue, c.start);
      ReleaseAtEnd release{gate};
      EXPECT_EQ(vrel::testing::thread_count(), before);
      ASSERT_TRUE(pool.submit(gate.held(0)));
      EXPECT_EQ(vrel::testing::thread_count(), before + c.threads_after_first);
      for (std::size_t i = 1; i < c.jobs; ++i) ASSERT_TRUE(pool.submit(gate.held(int(i))));
      // The starter starts the threads the later jobs need, beside their submits.
      ASSERT_TRUE(vrel::testing::eventually(
          [&] { return gate.inside() == std::min<std::size_t>(c.jobs, 3); }));
      EXPECT_EQ(vrel::testing::thread_count(), before + c.threads_after_all);
    }
    // The destructor ran every job, the queued ones too.
    EXPECT_EQ(gate.order().size(), c.jobs);
    EXPECT_EQ(gate.most_inside(), std::min<std::size_t>(c.jobs, 3));
  }
}

// Only the first submit starts a thread, the one every later thread descends from: a submit that
// finds every thread busy queues its job and returns, and the pool starts the thread for it. A
// turn that queues hundreds of jobs never waits for a thread's start, which on a machine busy
// spawning children waits for the process's memory map. Seen here through the signal mask, which
// a thread takes from the one that starts it.
TEST_F(WorkerPoolTest, LaterThreadsAreStartedByThePoolNotByTheirSubmits) {
  auto blocks_sigusr1 = [] {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) == 1;
  };
  Gate gate;
  std::mutex mutex;
  std::vector<bool> blocked;
  auto job = [&](int id) -> WorkerPool::Job {
    return [&, held = gate.held(id)] {
      {
        std::lock_guard lock(mutex);
        blocked.push_back(blocks_sigusr1());
      }
      held();
    };
  };
  constexpr int kJobs = 4;
  {
    WorkerPool pool(kJobs);
    ReleaseAtEnd release{gate};
    // The first submit from a thread that blocks SIGUSR1, the others from one that does not.
    std::thread([&] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      ASSERT_TRUE(pool.submit(job(0)));
    }).join();
    ASSERT_TRUE(vrel::testing::eventually([&] { return gate.inside() == 1; }));
    std::thread([&] {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      for (int i = 1; i < kJobs; ++i) ASSERT_TRUE(pool.submit(job(i)));
    }).join();
    ASSERT_TRUE(vrel::testing::eventually([&] { return gate.inside() == kJobs; }));
  }
  EXPECT_EQ(blocked, std::vector<bool>(kJobs, true));
}

// Closed at once after its submits, as a caller that runs a batch of jobs and waits for them in the
// destructor does, the pool still starts a thread for every job that waits for one, though the
// submits started none: jobs that can only end together (evaluations that take turns on a
// database, one waiting for another) all run.
TEST_F(WorkerPoolTest, JobsQueuedBeforeAClosingWithRunStillGetTheirThreads) {
  constexpr int kJobs = 4;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  int saw_all = 0;
  {
    WorkerPool pool(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mutex);
        ++inside;
        all_in.notify_all();
        // A watchdog: a job left without a thread leaves the others waiting.
        if (all_in.wait_for(lock, std::chrono::minutes(1), [&] { return inside == kJobs; })) {
          ++saw_all;
        }
      }));
    }
    EXPECT_EQ(pool.close(WorkerPool::Queued::kRun), std::optional<std::size_t>(0));
  }
  EXPECT_EQ(saw_all, kJobs);
}

TEST_F(WorkerPoolTest, QueuedJobsRunInSubmissionOrder) {
  Gate gate;
  std::vector<int> order;
  {
    WorkerPool pool(1);
    ReleaseAtEnd release{gate};
    ASSERT_TRUE(pool.submit(gate.held(0)));
    ASSERT_TRUE(vrel::testing::eventually([&] { return gate.inside() == 1; }));
    // Only the pool's one thread touches `order`, after the held job.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(pool.submit([&order, i] { order.push_back(i); }));
  }
  EXPECT_EQ(gate.order(), std::vector<int>{0});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(WorkerPoolTest, AFullQueueRefusesTheJobAndSaysHowManyWait) {
  Gate gate;
  WorkerPool pool(1, 2);
  ReleaseAtEnd release{gate};
  ASSERT_TRUE(pool.submit(gate.held(0)));
  ASSERT_TRUE(vrel::testing::eventually([&] { return gate.inside() == 1; }));
  ASSERT_TRUE(pool.submit(gate.held(1)));
  ASSERT_TRUE(pool.submit(gate.held(2)));
  auto refused = pool.try_submit(gate.held(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SubmitRefused::Kind::kFull);
  EXPECT_EQ(refused.error().waiting, 2u);
  gate.release();
  ASSERT_TRUE(vrel::testing::eventually([&] { return gate.order().size() == 3; }));
  // Room again once the queue drained.
  EXPECT_TRUE(pool.submit([] {}));
}

// close(kDrop): what waits is dropped and counted, later jobs refused; the running job ends by
// its stop, and join returns with every thread gone. A second close does nothing.
TEST_F(WorkerPoolTest, ClosingWithDropCountsTheDroppedAndCancelStopsTheRunning) {
  Gate gate;
  WorkerPool pool(2);
  ReleaseAtEnd release{gate};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit(gate.held(i, pool.stop_token())));
  ASSERT_TRUE(vrel::testing::eventually([&] { return gate.inside() == 2; }));

  EXPECT_EQ(pool.close(WorkerPool::Queued::kDrop), std::optional<std::size_t>(4));
  EXPECT_EQ(pool.close(WorkerPool::Queued::kDrop), std::nullopt);
  auto refused = pool.try_submit([] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SubmitRefused::Kind::kClosed);
  EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(1)));

  pool.cancel();
  bool joined_in_time = false;
  {
    // A join that hangs is let go by the release, so the test fails instead of hanging.
    auto joined = std::async(std::launch::async, [&] { pool.join(); });
    joined_in_time = joined.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!joined_in_time) gate.release();
  }
  ASSERT_TRUE(joined_in_time);
  EXPECT_TRUE(pool.wait_idle_for(std::chrono::seconds(0)));
  EXPECT_EQ(gate.stopped(), 2u);
  EXPECT_EQ(gate.order().size(), 2u);
  EXPECT_TRUE(threads_settled());
}

// Ending with kRun (the destructor's way) still takes a follow-up that a running job queues,
// since a thread remains to run it.
TEST_F(WorkerPoolTest, ClosingWithRunRunsWhatRunningJobsQueue) {
  std::promise<void> closed;
  auto closed_seen = closed.get_future();
  bool follow_up_queued = false;
  bool follow_up_ran = false;
  WorkerPool pool(1);
  ASSERT_TRUE(pool.submit([&] {
    closed_seen.wait();
    follow_up_queued = pool.submit([&] { follow_up_ran = true; });
  }));
  EXPECT_EQ(pool.close(WorkerPool::Queued::kRun), std::optional<std::size_t>(0));
  closed.set_value();
  pool.join();
  EXPECT_TRUE(follow_up_queued);
  EXPECT_TRUE(follow_up_ran);
  // With every thread gone, nothing would run it.
  EXPECT_FALSE(pool.submit([] {}));
}

TEST_F(WorkerPoolTest, ZeroThreadsCountsAsOne) {
  Gate gate;
  WorkerPool pool(0);
  ReleaseAtEnd release{gate};
  ASSERT_TRUE(pool.submit(gate.held(0)));
  ASSERT_TRUE(pool.submit(gate.held(1)));
  EXPECT_EQ(vrel::testing::thread_count(), baseline_ + 1);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::thread
