/*
 * Checks the exact text that each NotifyEvent and NotifyError factory renders through to_string,
 * with one table row per factory, so any change to a message's wording fails here.
 */
#include "runtime/notify/notifier.h"

#include <gtest/gtest.h>

namespace vrel::runtime::notify {
namespace {
namespace VREL_UNITY_ID {

TEST(NotifierTest, EventAndErrorTexts) {
  struct Case {
    std::string shown;
    const char* want;
  };
  const Case cases[] = {
      {NotifyEvent::evaluation_failed("a", "x").to_string(),
       "[vrel] Asset `a` evaluation failed: x"},
      {NotifyEvent::suspended("orders", "3 consecutive sync failures").to_string(),
       "[vrel] Asset `orders` suspended: 3 consecutive sync failures"},
      {NotifyEvent::lock_skipped("orders", "orders").to_string(),
       "[vrel] Asset `orders` sync skipped: lock for ref `orders` unavailable after retries"},
      {NotifyError::http("timed out").to_string(), "http error: timed out"},
      {NotifyError::missing_token().to_string(), "SLACK_BOT_TOKEN environment variable not set"},
      {NotifyError::api("unknown").to_string(), "slack api error: unknown"},
  };
  for (const auto& c : cases) {
    // Tagging each check with its expected text shows which row failed without counting rows.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.shown, c.want);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::notify
