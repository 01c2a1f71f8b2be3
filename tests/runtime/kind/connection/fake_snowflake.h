// A loopback stand-in for the statements endpoint of the Snowflake SQL API. It checks every
// request's key-pair token against the public key it was given (a bad one gets 401), records
// each request with the token's decoded parts, and answers from a script the test sets (then
// a plain success). Handlers run on the server's own threads; the accessors are thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/jwt.h"
#include "support/loopback_http.h"

namespace vrel::runtime::kind::connection::snowflake {

class FakeSnowflake {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  struct Seen {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string token;         // the Authorization header's token
    std::string token_header;  // its decoded JSON parts, when the signature held
    std::string token_claims;

    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  static constexpr const char* kSuccess = R"({"code":"090001","message":"ok","data":[["1"]]})";

  explicit FakeSnowflake(std::string public_key_der)
      : public_key_der_(std::move(public_key_der)),
        server_([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }) {
  }
  FakeSnowflake(const FakeSnowflake&) = delete;
  FakeSnowflake& operator=(const FakeSnowflake&) = delete;

  std::string url() const { return server_.url(); }

  // Replies for the next requests, in order; afterwards kSuccess (or the `always` reply).
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
  }
  // The reply of every request once the script is used up.
  void always(Reply reply) {
    std::lock_guard lock(mutex_);
    forever_ = std::move(reply);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Blocks until `count` requests have arrived, or a minute has passed (false).
  [[nodiscard]] bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_.size() >= count; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, req.path, req.headers, req.body, {}, {}, {}};
    const bool valid = check_token(req.get_header_value("Authorization"), seen);
    Reply reply{200, kSuccess};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (!valid) {
        reply = Reply{401, R"({"code":"390144","message":"JWT token is invalid."})"};
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if (forever_) {
        reply = *forever_;
      }
    }
    changed_.notify_all();
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  bool check_token(const std::string& authorization, Seen& seen) const {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return false;
    seen.token = authorization.substr(kBearer.size());
    const auto jwt = vrel::testing::read_jwt(seen.token, public_key_der_);
    // A header or claims part that is not base64url decodes to nothing, which no valid token has.
    if (!jwt || !jwt->signature_ok || jwt->header.empty() || jwt->claims.empty()) return false;
    seen.token_header = jwt->header;
    seen.token_claims = jwt->claims;
    return true;
  }

  std::string public_key_der_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> script_;
  std::optional<Reply> forever_;
  std::vector<Seen> seen_;
  // Last: it stops before the members its handler uses go away.
  vrel::testing::LoopbackHttpServer server_;
};

}  // namespace vrel::runtime::kind::connection::snowflake
