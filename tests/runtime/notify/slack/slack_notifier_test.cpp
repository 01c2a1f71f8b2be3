// The Slack notifier against a loopback chat.postMessage: the request (path, headers, body key
// order), one thread per asset that later replies never move, the answers that fail a
// notification, the token that is read at every call and never shown, and the time limit that
// ends a notification to a Slack that stopped answering.
#include "runtime/notify/slack/slack_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http/endpoints.h"
#include "support/scoped_env.h"
#include "tools/slack/fake_slack_server.h"

namespace vrel::runtime::notify::slack {
namespace {
namespace VREL_UNITY_ID {

using testing::FakeSlackServer;
using testing::ScopedEnv;

constexpr std::string_view kToken = "xoxb-Secret-42";

class SlackNotifierTest : public ::testing::Test {
 protected:
  // Every error text must be free of the token.
  static std::string text_of(const NotifyError& error) {
    std::string text = error.to_string();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    return text;
  }

  FakeSlackServer slack_{std::string(kToken)};
  base::http::ScopedBaseUrl endpoint_{base::http::Service::kSlack, slack_.url()};
  ScopedEnv token_{std::string(kTokenVariable), std::string(kToken)};
  SlackNotifier notifier_{"#data-alerts"};
};

TEST_F(SlackNotifierTest, EachAssetHasOneThreadThatRepliesNeverMove) {
  ASSERT_TRUE(notifier_.notify(NotifyEvent::evaluation_failed("a", "x")).ok());
  ASSERT_TRUE(notifier_.notify(NotifyEvent::suspended("b", "manual")).ok());
  ASSERT_TRUE(notifier_.notify(NotifyEvent::lock_skipped("a", "a")).ok());
  ASSERT_TRUE(notifier_.notify(NotifyEvent::suspended("a", "3 consecutive sync failures")).ok());

  EXPECT_EQ(slack_.bodies(),
            (std::vector<std::string>{
                R"({"channel":"#data-alerts","text":"[vrel] Asset `a` evaluation failed: x"})",
                R"({"channel":"#data-alerts","text":"[vrel] Asset `b` suspended: manual"})",
                R"({"channel":"#data-alerts","text":"[vrel] Asset `a` sync skipped: lock for ref )"
                R"(`a` unavailable after retries","thread_ts":"1000.1"})",
                R"({"channel":"#data-alerts","text":"[vrel] Asset `a` suspended: 3 consecutive )"
                R"(sync failures","thread_ts":"1000.1"})"}));
  for (const auto& seen : slack_.seen()) {
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/chat.postMessage");
    EXPECT_EQ(seen.authorization, "Bearer " + std::string(kToken));
    EXPECT_EQ(seen.content_type, "application/json; charset=utf-8");
  }
  EXPECT_EQ(notifier_.thread_of("a"), "1000.1");
  EXPECT_EQ(notifier_.thread_of("b"), "1000.2");
  EXPECT_EQ(notifier_.thread_of("c"), std::nullopt);
}

TEST_F(SlackNotifierTest, AnswersThatFailANotificationStartNoThread) {
  struct Case {
    const char* name;
    FakeSlackServer::Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"ok false without error", {200, R"({"ok":false})"}, "slack api error: unknown"},
      {"ok false with error",
       {200, R"({"ok":false,"error":"channel_not_found","ts":"9.9"})"},
       "slack api error: channel_not_found"},
      {"error status", {500, R"({"ok":true,"ts":"9.9"})"}, "http error: http status: 500"},
      {"not JSON", {200, "<html>"}, "http error: expected value at line 1 column 1"},
      {"no ok", {200, R"({"ts":"9.9"})"}, "http error: missing field `ok` at line 1 column 12"},
      {"not an object",
       {200, R"("ok")"},
       "http error: invalid type: string \"ok\", expected struct SlackResponse at line 1 column 4"},
      {"ok of the wrong type",
       {200, R"({"ok":"true"})"},
       "http error: invalid type: string \"true\", expected a boolean at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slack_.script({c.reply});
    auto sent = notifier_.notify(NotifyEvent::evaluation_failed("a", "x"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(text_of(sent.error()), c.error);
    EXPECT_EQ(notifier_.thread_of("a"), std::nullopt);
  }
  // Accepted without a ts: a success that starts no thread either.
  slack_.script({{200, R"({"ok":true})"}});
  EXPECT_TRUE(notifier_.notify(NotifyEvent::evaluation_failed("a", "x")).ok());
  EXPECT_EQ(notifier_.thread_of("a"), std::nullopt);
  // The next accepted message with an id starts it.
  EXPECT_TRUE(notifier_.notify(NotifyEvent::evaluation_failed("a", "x")).ok());
  EXPECT_EQ(notifier_.thread_of("a"), "1000.1");
  for (const std::string& body : slack_.bodies()) {
    EXPECT_EQ(body.find("thread_ts"), std::string::npos) << body;
  }
}

TEST_F(SlackNotifierTest, TheTokenIsReadAtEveryCall) {
  {
    ScopedEnv unset(std::string(kTokenVariable), std::nullopt);
    auto sent = notifier_.notify(NotifyEvent::suspended("a", "r"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(text_of(sent.error()), "SLACK_BOT_TOKEN environment variable not set");
  }
  {
    ScopedEnv not_utf8(std::string(kTokenVariable), std::string("xoxb-\xff"));
    auto sent = notifier_.notify(NotifyEvent::suspended("a", "r"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), NotifyError::missing_token());
  }
  EXPECT_TRUE(slack_.seen().empty());
  {
    ScopedEnv wrong(std::string(kTokenVariable), std::string("xoxb-other"));
    auto sent = notifier_.notify(NotifyEvent::suspended("a", "r"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(text_of(sent.error()), "slack api error: invalid_auth");
  }
  // Set again: the next event goes out.
  EXPECT_TRUE(notifier_.notify(NotifyEvent::suspended("a", "r")).ok());
  EXPECT_EQ(slack_.seen().size(), 2u);
}

TEST_F(SlackNotifierTest, ASlackThatStopsAnsweringEndsTheNotificationAtTheTimeLimit) {
  SlackNotifier quick("#c",
                      SlackCallLimits{std::chrono::seconds(5), std::chrono::milliseconds(300)});
  slack_.set_unresponsive(true);
  auto sent = quick.notify(NotifyEvent::suspended("a", "r"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, NotifyError::Kind::kHttp);
  text_of(sent.error());
  slack_.set_unresponsive(false);
  // Nothing is sent to a server that is not there.
  SlackNotifier unreachable("#c");
  base::http::ScopedBaseUrl nowhere(base::http::Service::kSlack, "http://127.0.0.1:9");
  sent = unreachable.notify(NotifyEvent::suspended("a", "r"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, NotifyError::Kind::kHttp);
  text_of(sent.error());
}

// Serve's shutdown stops a post in flight instead of waiting for Slack's answer or the time
// limit: the exchange is aborted and the notification fails with an Http error.
TEST_F(SlackNotifierTest, AStopRequestEndsAPostInFlight) {
  slack_.set_unresponsive(true);
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] {
    return notifier_.notify(NotifyEvent::suspended("a", "r"), stop.get_token());
  });
  ASSERT_TRUE(slack_.wait_for_requests(1));
  stop.request_stop();
  // Well within the 30 s limit of the call, which would fail it with another text.
  ASSERT_EQ(sent.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  auto result = sent.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(text_of(result.error()), "http error: request cancelled");
  EXPECT_EQ(notifier_.thread_of("a"), std::nullopt);

  // A stop requested before the call sends nothing.
  slack_.set_unresponsive(false);
  result = notifier_.notify(NotifyEvent::suspended("a", "r"), stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(text_of(result.error()), "http error: request cancelled");
  EXPECT_EQ(slack_.seen().size(), 1u);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::notify::slack
