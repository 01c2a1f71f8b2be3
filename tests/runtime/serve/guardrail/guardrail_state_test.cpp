/*
 * Checks GuardrailState's per-asset sync backoff on a ManualClock: each failure raises the count
 * and sets a backoff instant from backoff_delay, a skip sets one without counting, and a success
 * clears both.
 */
#include "runtime/serve/guardrail/guardrail_state.h"

#include <gtest/gtest.h>

#include <limits>

namespace vrel::runtime::serve::guardrail {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::seconds;

TEST(GuardrailStateTest, BackoffDoublesFromThirtySecondsUpToTheCap) {
  base::ManualClock clock;
  GuardrailState guardrail(clock);
  // The delay is 30 s doubled per failure: the seventh would be 30 × 64 = 1920 s, so it and every
  // later one stop at the 1800 s cap.
  const std::int64_t expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  for (std::uint32_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(guardrail.record_sync_failure("a"), n);
    EXPECT_EQ(guardrail.backoff_until("a"), clock.monotonic() + seconds(expected[n - 1]));
  }
}

TEST(GuardrailStateTest, DelayNeverOverflowsHoweverManyFailures) {
  // Counts far beyond the seventh, up to the largest uint32, must still give the cap and not a
  // wrapped or shifted-out value.
  for (std::uint32_t n : {7u, 31u, 32u, 64u, 1000u, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(backoff_delay(n), kBackoffCap);
  }
}

TEST(GuardrailStateTest, BackoffEndsAtItsInstantAndSuccessForgetsTheCount) {
  base::ManualClock clock;
  GuardrailState guardrail(clock);
  EXPECT_FALSE(guardrail.is_backoff_active("a"));
  guardrail.record_sync_failure("a");
  guardrail.record_sync_failure("a");
  // Two failures give 60 s; the backoff is active at 59 s and over at exactly 60 s.
  clock.advance(seconds(59));
  EXPECT_TRUE(guardrail.is_backoff_active("a"));
  clock.advance(seconds(1));
  EXPECT_FALSE(guardrail.is_backoff_active("a"));
  // An expired backoff is kept until the next success.
  EXPECT_TRUE(guardrail.backoff_until("a").has_value());
  EXPECT_EQ(guardrail.failure_count("a"), 2u);

  guardrail.record_sync_success("a");
  EXPECT_EQ(guardrail.failure_count("a"), 0u);
  EXPECT_EQ(guardrail.backoff_until("a"), std::nullopt);
  EXPECT_EQ(guardrail.record_sync_failure("a"), 1u);
  EXPECT_EQ(guardrail.backoff_until("a"), clock.monotonic() + seconds(30));
  EXPECT_FALSE(guardrail.is_backoff_active("b"));
}

TEST(GuardrailStateTest, ASkipWaitsTheBackoffOfTheCountWithoutCounting) {
  base::ManualClock clock;
  GuardrailState guardrail(clock);
  guardrail.record_sync_skip("a");
  EXPECT_EQ(guardrail.failure_count("a"), 0u);
  EXPECT_EQ(guardrail.backoff_until("a"), clock.monotonic() + seconds(30));
  guardrail.record_sync_failure("a");
  guardrail.record_sync_failure("a");
  clock.advance(seconds(60));
  // With two failures counted, the skip waits 60 s, the delay for a count of 2; at count 0 it
  // waited the 30 s of a first failure.
  guardrail.record_sync_skip("a");
  EXPECT_EQ(guardrail.failure_count("a"), 2u);
  EXPECT_EQ(guardrail.backoff_until("a"), clock.monotonic() + seconds(60));
  EXPECT_TRUE(guardrail.is_backoff_active("a"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::guardrail
