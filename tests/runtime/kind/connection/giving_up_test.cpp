// How a warehouse caller gives up and is told so, and the pause between two polls: timed on the
// clock of the caller's deadline, cut short by the stop or the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/bound.h"
#include "base/clock.h"
#include "base/http/http_error.h"
#include "runtime/kind/connection/call_limits.h"
#include "runtime/kind/connection/connection_error.h"
#include "runtime/kind/connection/poll_backoff.h"
#include "support/eventually.h"

namespace vrel::runtime::kind::connection {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vrel::testing::eventually;

TEST(GivingUpTest, GivingUpAndItsText) {
  base::ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    base::Bound when;
    const char* error;  // null: not given up
  };
  const Case cases[] = {
      {"no limit", {}, nullptr},
      {"deadline ahead", {{}, clock.monotonic() + seconds(1), &clock}, nullptr},
      {"deadline now",
       {{}, clock.monotonic(), &clock},
       "abandoned: deadline passed before the warehouse answered"},
      {"deadline passed",
       {{}, clock.monotonic() - seconds(1), &clock},
       "abandoned: deadline passed before the warehouse answered"},
      {"stop requested",
       {stopped.get_token(), {}, nullptr},
       "abandoned: stop requested before the warehouse answered"},
      {"both",
       {stopped.get_token(), clock.monotonic(), &clock},
       "abandoned: stop requested before the warehouse answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.when.passed()), c.error != nullptr);
    if (c.error) {
      EXPECT_EQ(abandoned_error(c.when).kind, ConnectionError::Kind::kAbandoned);
      EXPECT_EQ(abandoned_error(c.when).to_string(), c.error);
      EXPECT_EQ(abandoned_error(c.when).by_stop, c.when.passed().by_stop);
    }
  }
}

// An exchange that failed is given up only by what ended it: the stop that cancelled it, or the
// deadline once that has come; a reply or a fault of the warehouse is its own failure, whenever
// the stop came.
TEST(GivingUpTest, AFailedExchangeIsGivenUpOnlyByWhatEndedIt) {
  base::ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  using base::http::HttpError;
  using base::http::HttpErrorKind;
  const HttpError cancelled{HttpErrorKind::kCancelled, 0, "request cancelled"};
  const HttpError timed_out{HttpErrorKind::kTimeout, 0, "Operation timed out"};
  const HttpError refused{HttpErrorKind::kStatus, 500, "http status: 500"};
  const HttpError reset{HttpErrorKind::kTransport, 0, "Connection reset by peer"};
  struct Case {
    const char* name;
    HttpError error;
    base::Bound when;
    const char* abandoned;  // null: the warehouse's own failure
    bool by_stop;
  };
  const Case cases[] = {
      {"cancelled by the stop",
       cancelled,
       {stopped.get_token(), {}, nullptr},
       "abandoned: stop requested before the warehouse answered",
       true},
      {"timed out at the deadline",
       timed_out,
       {{}, clock.monotonic(), &clock},
       "abandoned: deadline passed before the warehouse answered",
       false},
      {"timed out at the deadline as the stop came",
       timed_out,
       {stopped.get_token(), clock.monotonic(), &clock},
       "abandoned: deadline passed before the warehouse answered",
       false},
      {"refused as the stop came", refused, {stopped.get_token(), {}, nullptr}, nullptr, false},
      {"reset as the stop came", reset, {stopped.get_token(), {}, nullptr}, nullptr, false},
      {"refused", refused, {}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ConnectionError> abandoned = abandoned_exchange(c.error, c.when);
    ASSERT_EQ(abandoned.has_value(), c.abandoned != nullptr);
    if (!abandoned) continue;
    EXPECT_EQ(abandoned->to_string(), c.abandoned);
    EXPECT_EQ(abandoned->by_stop, c.by_stop);
  }
}

// Runs one pause on its own thread, so the test can move the clock meanwhile.
class Pause {
 public:
  Pause(PollBackoff& backoff, base::Bound when)
      : thread_([this, &backoff, when] {
          result_ = backoff.wait(when);
          done_ = true;
        }) {}
  ~Pause() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Waits for the pause to end and tells what wait() returned.
  std::optional<bool> result() {
    thread_.join();
    return result_;
  }

 private:
  std::optional<bool> result_;
  std::atomic<bool> done_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

TEST(PollBackoffTest, PausesAreTimedOnTheDeadlinesClockAndDouble) {
  base::ManualClock clock;
  PollBackoff backoff(milliseconds(300));
  const base::Bound when{{}, clock.monotonic() + seconds(10), &clock};
  for (const milliseconds pause : {milliseconds(100), milliseconds(200), milliseconds(300)}) {
    SCOPED_TRACE(pause.count());
    Pause running(backoff, when);
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(pause - milliseconds(1));
    EXPECT_FALSE(running.done());  // short of the pause: still asleep
    clock.advance(milliseconds(1));
    EXPECT_EQ(running.result(), true);
  }
}

TEST(PollBackoffTest, TheStopOrTheDeadlineCutsAPauseShort) {
  base::ManualClock clock;
  {
    PollBackoff backoff;
    Pause running(backoff, base::Bound{{}, clock.monotonic() + milliseconds(40), &clock});
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(milliseconds(40));
    EXPECT_EQ(running.result(), false);
  }
  {
    PollBackoff backoff;
    std::stop_source stop;
    Pause running(backoff, base::Bound{stop.get_token(), {}, nullptr});
    stop.request_stop();
    EXPECT_EQ(running.result(), false);
  }
  // Already given up: false at once, without a sleep.
  PollBackoff backoff;
  EXPECT_FALSE(backoff.wait(base::Bound{{}, clock.monotonic(), &clock}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection
