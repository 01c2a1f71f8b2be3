// A loopback stand-in for Google's token endpoint and the BigQuery REST API, for tests. The
// token endpoint checks each grant (a JWT assertion must verify with the key the test set) and
// hands out "tok-N"; BigQuery requests must carry such a token and are answered by the test's
// script, then its handler. Every request is recorded. Handlers run on the server's threads;
// every public call is thread-safe. Header-only.
#pragma once

#include <httplib.h>

#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/jwt.h"
#include "support/loopback_http.h"

namespace vrel::testing {

class FakeBigQueryServer {
 public:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::string method;
    std::string target;                          // path with its query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
      auto it = headers.find(lower(name));
      return it == headers.end() ? std::string() : it->second;
    }
  };
  // One request at the token endpoint: its form fields and, for a JWT grant, the decoded
  // header and claims texts and whether the signature verified.
  struct Grant {
    std::map<std::string, std::string> fields;
    std::string jwt_header;
    std::string jwt_claims;
    bool signature_ok = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeBigQueryServer() = default;
  FakeBigQueryServer(const FakeBigQueryServer&) = delete;
  FakeBigQueryServer& operator=(const FakeBigQueryServer&) = delete;

  std::string url() const { return server_.url(); }

  // The DER public key that JWT assertions must verify with.
  void expect_signing_key(std::string public_der) {
    std::lock_guard lock(mutex_);
    public_der_ = std::move(public_der);
  }
  // The next token requests are answered with this reply instead of a token.
  void fail_tokens(Reply reply) {
    std::lock_guard lock(mutex_);
    token_failure_ = std::move(reply);
  }
  // Replies for the next BigQuery requests, in order; after them the handler answers.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) script_.push_back(std::move(reply));
  }
  void on_request(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "METHOD target" of every BigQuery request, in arrival order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : requests_) out.push_back(request.method + " " + request.target);
    return out;
  }
  std::vector<Grant> grants() const {
    std::lock_guard lock(mutex_);
    return grants_;
  }

 private:
  static Request seen(const httplib::Request& req) {
    Request out{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) out.headers[lower(name)] = value;
    return out;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> reply;
    Handler handler;
    Request request = seen(req);
    {
      std::lock_guard lock(mutex_);
      if (req.path == "/token") {
        reply = token(req);
      } else {
        requests_.push_back(request);
        if (request.header("Authorization").rfind("Bearer tok-", 0) != 0) {
          reply = Reply{401, R"({"error":{"code":401}})"};
        } else if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        } else {
          handler = handler_;
        }
      }
    }
    // The handler runs unlocked: it may call back into this server.
    if (!reply) reply = handler ? handler(request) : Reply{404, "{}"};
    res.status = reply->status;
    res.set_content(reply->body, "application/json");
  }

  Reply token(const httplib::Request& req) {
    Grant grant;
    for (const auto& [key, value] : req.params) grant.fields[key] = value;
    const bool jwt = grant.fields["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer";
    if (jwt) {
      if (auto read = read_jwt(grant.fields["assertion"], public_der_)) {
        grant.jwt_header = read->header;
        grant.jwt_claims = read->claims;
        grant.signature_ok = read->signature_ok;
      }
    }
    grants_.push_back(grant);
    if (token_failure_) return *token_failure_;
    if (jwt && !grant.signature_ok) return Reply{401, R"({"error":"invalid_grant"})"};
    if (!jwt && grant.fields["grant_type"] != "refresh_token") return Reply{400, "{}"};
    return Reply{200, nlohmann::json{{"access_token", "tok-" + std::to_string(grants_.size())},
                                     {"expires_in", 3599},
                                     {"token_type", "Bearer"}}
                          .dump()};
  }

  mutable std::mutex mutex_;
  std::string public_der_;
  std::optional<Reply> token_failure_;
  std::deque<Reply> script_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<Grant> grants_;
  // Last, so that it stops before the state its handlers use goes away.
  LoopbackHttpServer server_{
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }};
};

}  // namespace vrel::testing
