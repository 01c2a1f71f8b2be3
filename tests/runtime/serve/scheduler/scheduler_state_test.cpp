#include "runtime/serve/scheduler/scheduler_state.h"

#include <gtest/gtest.h>

namespace vrel::runtime::serve::scheduler {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::seconds;

TEST(SchedulerStateTest, DueAfterTheIntervalFromRegistrationAndFromEachReschedule) {
  base::ManualClock clock;
  const MonoTime start = clock.monotonic();
  SchedulerState scheduler(clock);
  EXPECT_EQ(scheduler.earliest_due(), std::nullopt);
  scheduler.register_asset("b", seconds(60));
  scheduler.register_asset("a", seconds(90));
  EXPECT_EQ(scheduler.earliest_due(), (Due{"b", start + seconds(60)}));

  clock.advance(seconds(45));
  scheduler.reschedule("b");
  EXPECT_EQ(scheduler.next_due().at("b"), start + seconds(105));
  // Equal instants: the smallest name comes first.
  scheduler.register_asset("c", seconds(45));
  EXPECT_EQ(scheduler.earliest_due(), (Due{"a", start + seconds(90)}));
  scheduler.register_asset("a", seconds(45));
  EXPECT_EQ(scheduler.earliest_due(), (Due{"a", start + seconds(90)}));

  // Without an interval (or never registered) nothing is due.
  scheduler.reschedule("unknown");
  EXPECT_EQ(scheduler.next_due().size(), 3u);
  EXPECT_EQ(scheduler.intervals().size(), 3u);
}

TEST(SchedulerStateTest, AnIntervalBeyondTheClockNeverComesDue) {
  base::ManualClock clock;
  SchedulerState scheduler(clock);
  scheduler.register_asset("a", std::chrono::nanoseconds::max());
  EXPECT_EQ(scheduler.next_due().at("a"), MonoTime::max());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::scheduler
