// run_blocking: results pass through unchanged, a caller that stops waiting (stop request or
// deadline) gets kAbandoned at once while its task runs on to its end, and a caller that gave up
// before the call starts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "runtime/kind/connection/run_blocking.h"
#include "support/eventually.h"

namespace vrel::runtime::kind::connection {
namespace {

using std::chrono::seconds;

using vrel::testing::eventually;

// A task that blocks until released, then reports that it ran to its end.
struct BlockedTask {
  std::shared_future<void> release;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);

  ConnectionResult<std::string> operator()() const {
    started->store(true);
    release.wait();
    finished->store(true);
    return std::string("late");
  }
};

TEST(RunBlockingTest, ReturnsTheTasksResultUnchanged) {
  std::stop_source source;
  base::ManualClock clock;
  const StopWhen waits[] = {
      {},                                 // runs on the calling thread
      {source.get_token(), {}, nullptr},  // runs on a thread of its own
      {{}, clock.monotonic() + seconds(5), &clock},
  };
  for (const StopWhen& when : waits) {
    auto value = run_blocking([] { return ConnectionResult<int>(7); }, when);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 7);
    auto error = run_blocking(
        []() -> ConnectionResult<void> {
          return base::Err{ConnectionError::http("http status: 500")};
        },
        when);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().to_string(), "http error: http status: 500");
  }
}

TEST(RunBlockingTest, AStopRequestAbandonsTheWaitButNotTheTask) {
  std::promise<void> release;
  BlockedTask task{release.get_future().share()};
  std::stop_source source;
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return task.started->load(); }));
    source.request_stop();
  });
  auto result = run_blocking(task, StopWhen{source.get_token(), {}, nullptr});
  stopper.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "abandoned: stop requested before the warehouse answered");
  EXPECT_FALSE(task.finished->load());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return task.finished->load(); }));
}

TEST(RunBlockingTest, APassedDeadlineAbandonsTheWait) {
  std::promise<void> release;
  BlockedTask task{release.get_future().share()};
  base::ManualClock clock;
  std::thread advancer([&] {
    ASSERT_TRUE(eventually([&] { return task.started->load(); }));
    clock.advance(seconds(10));
  });
  auto result = run_blocking(task, StopWhen{{}, clock.monotonic() + seconds(10), &clock});
  advancer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ConnectionError::Kind::kAbandoned);
  EXPECT_EQ(result.error().to_string(), "abandoned: deadline passed before the warehouse answered");
  release.set_value();
  EXPECT_TRUE(eventually([&] { return task.finished->load(); }));
}

// Work that nobody waits for is never started: a statement is not sent after its deadline.
TEST(RunBlockingTest, ACallerThatHasAlreadyGivenUpStartsNothing) {
  base::ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  const std::pair<const char*, StopWhen> cases[] = {
      {"deadline now", {{}, clock.monotonic(), &clock}},
      {"deadline passed", {{}, clock.monotonic() - seconds(1), &clock}},
      {"stop requested", {stopped.get_token(), {}, nullptr}},
  };
  for (const auto& [name, when] : cases) {
    SCOPED_TRACE(name);
    std::promise<void> release;
    BlockedTask task{release.get_future().share()};
    auto result = run_blocking(task, when);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ConnectionError::Kind::kAbandoned);
    // No thread holds a copy of the task: it never ran and never will.
    EXPECT_EQ(task.started.use_count(), 1);
    EXPECT_FALSE(task.started->load());
    release.set_value();
  }
}

TEST(RunBlockingTest, ATaskTakingATokenLearnsThatTheCallerGaveUp) {
  auto seen_stop = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Waits for the caller to give up, as a poll loop would between looks.
  auto task = [seen_stop, started](std::stop_token given_up) -> ConnectionResult<int> {
    started->store(true);
    while (!given_up.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen_stop->store(true);
    return 0;
  };
  std::stop_source source;
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    source.request_stop();
  });
  auto result = run_blocking(task, StopWhen{source.get_token(), {}, nullptr});
  stopper.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ConnectionError::Kind::kAbandoned);
  EXPECT_TRUE(eventually([&] { return seen_stop->load(); }));

  // Run on the calling thread, the task gets a token that never stops.
  auto inline_result = run_blocking(
      [](std::stop_token given_up) -> ConnectionResult<bool> { return given_up.stop_possible(); },
      StopWhen{});
  ASSERT_TRUE(inline_result.ok());
  EXPECT_FALSE(*inline_result);
}

}  // namespace
}  // namespace vrel::runtime::kind::connection
