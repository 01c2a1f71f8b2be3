// The one rule that ends a controller's store calls at shutdown, on a clock that moves only when
// the test says so: when the deadline falls as the stores answer or not, as the controller's steps
// end late, and as the grace period passes, and which calls it makes again.
#include "runtime/serve/controller/shutdown_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::seconds;

// Each case, from the signal on (at 0 s unless the abort came first): what happens at which
// second, then when the deadline falls and what its warning says.
TEST(ShutdownDeadlineTest, FallsWhenTheStoresAreSilentForTheLimitAndByTheGracePeriod) {
  enum class Event { kAnswer, kStepsEnd };
  struct Case {
    const char* name;
    std::vector<std::pair<int, Event>> events;
    int deadline;
    std::string why;
  };
  const std::string silent = "no answer from the store for 5s";
  const std::string grace = "the grace period of 30s is over";
  const Case cases[] = {
      {"no answer: the limit after the signal", {}, 5, silent},
      {"each answer moves it on", {{3, Event::kAnswer}, {7, Event::kAnswer}}, 12, silent},
      {"answers all along end at the grace period",
       {{4, Event::kAnswer},
        {8, Event::kAnswer},
        {12, Event::kAnswer},
        {16, Event::kAnswer},
        {20, Event::kAnswer},
        {24, Event::kAnswer},
        {28, Event::kAnswer}},
       30,
       grace},
      {"steps that end late get the limit from their end", {{2, Event::kStepsEnd}}, 7, silent},
      {"steps that end past the grace period still get the limit",
       {{26, Event::kAnswer}, {40, Event::kStepsEnd}},
       45,
       silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    ShutdownSignal signal(clock);
    ShutdownDeadline deadline(signal, seconds(5), seconds(30));
    EXPECT_EQ(deadline.deadline(), std::nullopt);
    EXPECT_FALSE(deadline.passed());
    const auto start = clock.monotonic();
    signal.trigger();
    for (const auto& [at, event] : c.events) {
      clock.advance(start + seconds(at) - clock.monotonic());
      if (event == Event::kAnswer) {
        signal.answered();
      } else {
        deadline.steps_ended();
      }
    }
    EXPECT_EQ(deadline.deadline(), start + seconds(c.deadline));
    clock.advance(start + seconds(c.deadline) - clock.monotonic() - seconds(1));
    EXPECT_FALSE(deadline.passed());
    clock.advance(seconds(1));
    EXPECT_TRUE(deadline.passed());
    EXPECT_EQ(deadline.passed_text(), c.why);
  }
}

// Another controller's deadline hears the answers of the run; an abort before the signal begins
// the stop, a later one does not.
TEST(ShutdownDeadlineTest, TheRunsAnswersAreSharedAndTheEarlierOfAbortAndSignalBegins) {
  base::ManualClock clock;
  ShutdownSignal signal(clock);
  ShutdownDeadline aborted(signal, seconds(5), seconds(30));
  ShutdownDeadline other(signal, seconds(5), seconds(30));
  const auto start = clock.monotonic();
  aborted.aborted();
  EXPECT_EQ(aborted.deadline(), start + seconds(5));
  EXPECT_EQ(other.deadline(), std::nullopt);
  clock.advance(seconds(3));
  signal.trigger();
  other.aborted();
  EXPECT_EQ(other.deadline(), start + seconds(8));
  clock.advance(seconds(1));
  signal.answered();
  EXPECT_EQ(aborted.deadline(), start + seconds(9));
  EXPECT_EQ(other.deadline(), start + seconds(9));
}

// A call made at shutdown: one cut at its deadline while another call's answer moved the deadline
// on is made again with the new one; one cut when no answer came, or failed by the store before
// its deadline, is not; a success is an answer for every controller of the run.
TEST(ShutdownDeadlineTest, ACallCutWhileTheStoresStillAnswerIsMadeAgain) {
  using Result = storage::StorageResult<bool>;
  base::ManualClock clock;
  ShutdownSignal signal(clock);
  ShutdownDeadline deadline(signal, seconds(5), seconds(30));
  signal.trigger();
  const auto start = clock.monotonic();

  // Stalls until its deadline, meanwhile another call is answered at 4 s; made again, it
  // stalls until its new deadline, when no answer has come.
  std::vector<std::optional<base::Clock::MonoTime>> deadlines;
  auto stalls = [&](const base::Bound& bound) -> Result {
    deadlines.push_back(bound.deadline);
    if (deadlines.size() == 1) {
      clock.advance(seconds(4));
      signal.answered();
    }
    clock.advance(*bound.deadline - clock.monotonic());
    return base::Err{storage::StorageError::io("no answer")};
  };
  EXPECT_FALSE(deadline.by_deadline(base::Bound{}, stalls).ok());
  EXPECT_EQ(deadlines, (std::vector<std::optional<base::Clock::MonoTime>>{start + seconds(5),
                                                                          start + seconds(9)}));
  EXPECT_TRUE(deadline.passed());

  // A failure of the store before the deadline is its answer, made once.
  ShutdownSignal later(clock);
  ShutdownDeadline fresh(later, seconds(5), seconds(30));
  later.trigger();
  int calls = 0;
  auto refuses = [&](const base::Bound&) -> Result {
    ++calls;
    return base::Err{storage::StorageError::io("refused")};
  };
  EXPECT_FALSE(fresh.by_deadline(base::Bound{}, refuses).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(later.last_answer(), std::nullopt);

  // A success moves the deadline of the run on.
  clock.advance(seconds(2));
  EXPECT_TRUE(
      fresh.by_deadline(base::Bound{}, [](const base::Bound&) -> Result { return true; }).ok());
  EXPECT_EQ(later.last_answer(), clock.monotonic());
  EXPECT_EQ(fresh.deadline(), clock.monotonic() + seconds(5));
}

// A call under way when the controller begins to stop is cut there and made again within the
// deadline; one that the store failed otherwise as the stop came is its answer, made once.
TEST(ShutdownDeadlineTest, OnlyACallThatTheStopCutIsMadeAgain) {
  using Result = storage::StorageResult<bool>;
  struct Case {
    const char* name;
    storage::StorageError ends;
    std::size_t calls;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"cut by the stop", storage::StorageError::stopped(storage::StorageError::io("cancelled")), 2,
       std::nullopt},
      {"refused by the store as the stop came", storage::StorageError::io("AccessDenied"), 1,
       "I/O error: AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    ShutdownSignal signal(clock);
    ShutdownDeadline deadline(signal, seconds(5), seconds(30));
    std::stop_source stopping;
    std::vector<bool> cut;
    auto call = [&](const base::Bound& bound) -> Result {
      if (cut.empty()) {
        // The signal, then the controller's stop, while the first call waits on the store.
        signal.trigger();
        stopping.request_stop();
        cut.push_back(bound.stop.stop_requested());
        return base::Err{c.ends};
      }
      cut.push_back(bound.stop.stop_requested());
      return true;
    };
    const Result result = deadline.through_shutdown(stopping.get_token(), base::Bound{}, call);
    EXPECT_EQ(cut.size(), c.calls);
    EXPECT_TRUE(cut.front()) << "the first call did not hear the stop";
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(result.ok());
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
