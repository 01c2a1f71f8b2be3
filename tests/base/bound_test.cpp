// The one judgement of a caller's bound: whether its stop or its deadline has come, read on the
// bound's own clock, the time left, a bound cut to a limit, its deadline on another clock, and a
// pause within it.
#include "base/bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "support/eventually.h"

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::seconds;

// A Bound is built from a stop token, an optional deadline and the clock it is read on. A deadline
// equal to now already counts as passed. The two causes are reported separately, and the bool form
// is true when either is.
TEST(BoundTest, PassedSaysWhatCame) {
  ManualClock clock;
  std::stop_source stopped;
  // Requested before the cases are built, so every token taken from it is already stopped.
  stopped.request_stop();
  const auto now = clock.monotonic();
  const struct {
    const char* name;
    Bound bound;
    bool by_stop;
    bool by_deadline;
  } cases[] = {
      {"no limit", {}, false, false},
      {"deadline ahead", {{}, now + seconds(1), &clock}, false, false},
      {"deadline now", {{}, now, &clock}, false, true},
      {"deadline passed", {{}, now - seconds(1), &clock}, false, true},
      {"stop requested", {stopped.get_token(), {}, nullptr}, true, false},
      {"both", {stopped.get_token(), now, &clock}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound::Passed passed = c.bound.passed();
    EXPECT_EQ(passed.by_stop, c.by_stop);
    EXPECT_EQ(passed.by_deadline, c.by_deadline);
    EXPECT_EQ(static_cast<bool>(passed), c.by_stop || c.by_deadline);
  }
}

TEST(BoundTest, TheDeadlineIsReadOnTheBoundsClock) {
  ManualClock clock;
  const Bound bound{{}, clock.monotonic() + seconds(5), &clock};
  EXPECT_EQ(&bound.deadline_clock(), &clock);
  // A Bound with no clock reads its deadline on the system clock.
  EXPECT_EQ(&Bound{}.deadline_clock(), &system_clock());
  EXPECT_EQ(bound.left(), seconds(5));
  // Five seconds left: after 4 one remains, and after 2 more the deadline is a second behind, yet
  // left() gives zero.
  clock.advance(seconds(4));
  EXPECT_FALSE(bound.passed());
  EXPECT_EQ(bound.left(), seconds(1));
  clock.advance(seconds(2));
  EXPECT_TRUE(bound.passed());
  // Never below zero; none without a deadline.
  EXPECT_EQ(bound.left(), Clock::MonoTime::duration::zero());
  EXPECT_EQ(Bound{}.left(), std::nullopt);
}

// within(5) keeps the sooner of the existing deadline and now plus five: none gives now+5, 2 stays
// 2, and 9 is cut to 5. The stop token and clock carry over unchanged.
TEST(BoundTest, WithinKeepsTheSoonerDeadlineAndTheStop) {
  ManualClock clock;
  std::stop_source stop;
  const auto now = clock.monotonic();
  const struct {
    const char* name;
    std::optional<Clock::MonoTime> deadline;
    Clock::MonoTime expected;
  } cases[] = {
      {"none", std::nullopt, now + seconds(5)},
      {"sooner", now + seconds(2), now + seconds(2)},
      {"later", now + seconds(9), now + seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound bounded = Bound{stop.get_token(), c.deadline, &clock}.within(seconds(5));
    EXPECT_EQ(bounded.deadline, c.expected);
    EXPECT_EQ(bounded.clock, &clock);
    EXPECT_EQ(bounded.stop, stop.get_token());
  }
}

// deadline_on carries the time left over to the other clock, not the instant. Three seconds left
// on own becomes other's now plus 3. Once own is 5 seconds on, the deadline is 2 seconds past on
// other.
TEST(BoundTest, DeadlineOnAnotherClockKeepsWhatIsLeft) {
  ManualClock own;
  ManualClock other;
  other.advance(seconds(100));
  const Bound bound{{}, own.monotonic() + seconds(3), &own};
  // The same clock: the very instant.
  EXPECT_EQ(bound.deadline_on(own), own.monotonic() + seconds(3));
  EXPECT_EQ(bound.deadline_on(other), other.monotonic() + seconds(3));
  own.advance(seconds(5));
  EXPECT_EQ(bound.deadline_on(other), other.monotonic() - seconds(2));
  EXPECT_EQ(Bound{}.deadline_on(other), std::nullopt);
}

// A pause lasts its length or until the deadline, whichever comes first, on the bound's clock, and
// a stop ends it at once.
TEST(BoundTest, APauseEndsAtItsLengthOrTheDeadlineOrTheStop) {
  // pause(3) sleeps until the earlier of its length and the deadline: a 2-second deadline wakes it
  // at 2, a 9-second one at 3.
  const struct {
    const char* name;
    std::optional<seconds> deadline;
    seconds wakes_after;
  } cases[] = {
      {"no deadline", std::nullopt, seconds(3)},
      {"a later deadline", seconds(9), seconds(3)},
      {"a sooner deadline", seconds(2), seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto start = clock.monotonic();
    std::optional<Clock::MonoTime> deadline;
    if (c.deadline) deadline = start + *c.deadline;
    // The pause runs on another thread because a manual clock wakes it only through advance.
    auto paused = std::async(std::launch::async, [&] {
      return Bound{{}, deadline, &clock}.pause(seconds(3));
    });
    // Waits until the pause is asleep on the clock, so that next_wake reports its wake time.
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0; }));
    EXPECT_EQ(clock.next_wake(), start + c.wakes_after);
    clock.advance(c.wakes_after);
    // true means the pause ended by time, not by a stop.
    EXPECT_TRUE(paused.get());
  }
  std::stop_source stop;
  ManualClock clock;
  auto stopped = std::async(std::launch::async, [&] {
    return Bound{stop.get_token(), {}, &clock}.pause(seconds(3));
  });
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0; }));
  stop.request_stop();
  // A stop during the pause ends it with false; a stop already requested returns false at once,
  // with no sleep and no advance.
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE((Bound{stop.get_token(), {}, &clock}.pause(seconds(3))));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
