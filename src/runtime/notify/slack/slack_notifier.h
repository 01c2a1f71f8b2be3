// SlackNotifier: posts each serve notification to one Slack channel with the Web API method
// chat.postMessage, and keeps the messages of one asset in one Slack thread for as long as the
// notifier lives. One notifier is shared by every controller of a run and called from many
// threads at once; its thread map is locked only around lookups and inserts, never across a
// request. The bot token is read from the environment at every call and goes into the
// Authorization header only: it never reaches an error text or a log event.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "runtime/notify/notifier.h"

namespace vrel::runtime::notify::slack {

// The environment variable that holds the bot token.
inline constexpr std::string_view kTokenVariable = "SLACK_BOT_TOKEN";

// A Slack that does not answer must not keep a notification thread alive for ever.
struct SlackCallLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // Connect to last byte.
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

// The request body: keys in this order, `thread_ts` left out when absent.
struct SlackPostMessage {
  std::string channel;
  std::string text;
  std::optional<std::string> thread_ts;

  std::string to_json() const;
};

// The response body as read: `ok` required, other keys ignored.
struct SlackResponse {
  bool ok = false;
  std::optional<std::string> ts;
  std::optional<std::string> error;
};

class SlackNotifier : public Notifier {
 public:
  explicit SlackNotifier(std::string channel, SlackCallLimits limits = {});

  // One POST per event. Fails with MissingToken (nothing sent) when the token is unset or not
  // UTF-8, Http for a failed exchange, an error status or an unreadable body, or a stop request
  // ("http error: request cancelled"; the exchange is aborted at once), Api when Slack answers
  // `ok` false. The first `ts` Slack gives for an asset starts its thread; later messages of
  // the asset are replies to it.
  base::Result<void, NotifyError> notify(const NotifyEvent& event,
                                         std::stop_token stop = {}) override;

  // The `ts` of the asset's thread; none before Slack accepted a message for it with one.
  std::optional<std::string> thread_of(std::string_view asset) const;

 private:
  std::string channel_;
  SlackCallLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> threads_;
};

}  // namespace vrel::runtime::notify::slack
