/*
 * Posts one event to Slack per notify call: it reads the token, builds the chat.postMessage body
 * with the asset's thread ts when one is known, sends it under the call limits and the caller's
 * stop token, then reads Slack's reply. The thread map is read before the request and written
 * after it, each under its own short lock. Two first events of one asset in flight at once
 * therefore both post without a thread, and only the first ts recorded is kept.
 */
#include "runtime/notify/slack/slack_notifier.h"

#include <stdlib.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "base/bound.h"
#include "base/http/client.h"
#include "base/http/endpoints.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace vrel::runtime::notify::slack {

namespace http = base::http;
namespace json = base::json;

// Describes the reply shape json::read_text checks: each key name and the SlackResponse member it
// fills.
constexpr auto json_record(json::Tag<SlackResponse>) {
  return json::record<SlackResponse>("struct SlackResponse", json::field("ok", &SlackResponse::ok),
                                     json::field("ts", &SlackResponse::ts),
                                     json::field("error", &SlackResponse::error));
}

namespace {

// The token, or none when it is unset or not UTF-8. Read at every call, so setting it while
// serve runs takes effect at the next event.
std::optional<std::string> read_token() {
  // getenv needs a NUL-terminated name, which a string_view does not guarantee, hence the
  // std::string copy.
  const char* value = ::getenv(std::string(kTokenVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string token(value);
  // A token with invalid UTF-8 counts as unset, so notify fails with missing_token instead of
  // putting it into a header.
  if (base::find_invalid_utf8(token)) return std::nullopt;
  return token;
}

}  // namespace

std::string SlackPostMessage::to_json() const {
  // ordered_json keeps insertion order, so the keys come out as channel, text, thread_ts.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["channel"] = channel;
  body["text"] = text;
  // Without a known thread the key is left out, and the message becomes a new top-level post.
  if (thread_ts) body["thread_ts"] = *thread_ts;
  return json::dump_compact(body);
}

SlackNotifier::SlackNotifier(std::string channel, SlackCallLimits limits)
    : channel_(std::move(channel)), limits_(limits) {}

std::optional<std::string> SlackNotifier::thread_of(std::string_view asset) const {
  std::lock_guard lock(mutex_);
  auto found = threads_.find(std::string(asset));
  if (found == threads_.end()) return std::nullopt;
  return found->second;
}

base::Result<void, NotifyError> SlackNotifier::notify(const NotifyEvent& event,
                                                      std::stop_token stop) {
  // Checked before any network work, so with no usable token nothing is sent.
  std::optional<std::string> token = read_token();
  if (!token) return base::Err{NotifyError::missing_token()};

  // thread_of takes and releases the lock itself, so the map is not locked while the request runs.
  const SlackPostMessage message{channel_, event.to_string(), thread_of(event.asset)};
  http::Request request =
      http::Request::post(http::base_url(http::Service::kSlack) + "/api/chat.postMessage");
  request.header("Authorization", "Bearer " + *token);
  request.json_body(message.to_json());

  http::SendOptions options;
  // The exchange is bounded by the caller's stop token together with limits_.total; the connect
  // timeout is set separately.
  options.bound = base::Bound{std::move(stop)}.within(limits_.total);
  options.connect_timeout = limits_.connect;
  auto reply = http::send(request, options);
  if (!reply.ok()) return base::Err{NotifyError::http(reply.error().to_string())};
  auto response = json::read_text<SlackResponse>(reply->body);
  // A body that does not read as a SlackResponse, for example one without `ok`, is reported as
  // Http, not Api.
  if (!response.ok()) return base::Err{NotifyError::http(response.error().to_string())};
  // An `ok` false reply without an `error` key is reported with the detail "unknown".
  if (!response->ok) return base::Err{NotifyError::api(response->error.value_or("unknown"))};

  // An accepted reply without ts records no thread, so the asset's next event again posts
  // top-level.
  if (response->ts) {
    std::lock_guard lock(mutex_);
    // The first accepted message keeps the thread: replies never move it.
    threads_.try_emplace(event.asset, *response->ts);
  }
  return {};
}

}  // namespace vrel::runtime::notify::slack
