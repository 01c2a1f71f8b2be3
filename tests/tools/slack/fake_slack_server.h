// A loopback stand-in for Slack's chat.postMessage, for tests: it records every request and
// answers from a script (a status and a body per request, in order), or by default accepts the
// message with a new `ts` ("1000.1", "1000.2", ...). A wrong path is a 404, a wrong token a body
// with `ok` false, as Slack answers. It can hold requests unanswered, like a service that
// stopped responding. Handlers run on the server's threads; every public call is thread-safe.
// Header-only.
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/request_log.h"

namespace vrel::testing {

class FakeSlackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit FakeSlackServer(std::string token)
      : token_(std::move(token)),
        server_([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }) {
  }
  // Held requests are let go first, so the server's threads can end.
  ~FakeSlackServer() { requests_.hold(false); }
  FakeSlackServer(const FakeSlackServer&) = delete;
  FakeSlackServer& operator=(const FakeSlackServer&) = delete;

  std::string url() const { return server_.url(); }

  // The next requests get these answers, one each, before the default resumes.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) script_.push_back(std::move(reply));
  }
  // While set, requests are recorded and then held without an answer.
  void set_unresponsive(bool on) { requests_.hold(on); }

  std::vector<RecordedRequest> seen() const { return requests_.seen(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const RecordedRequest& seen : requests_.seen()) out.push_back(seen.body);
    return out;
  }
  [[nodiscard]] bool wait_for_requests(std::size_t n) { return requests_.wait_for(n); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    requests_.record({req.method, req.target, req.get_header_value("Authorization"),
                      req.get_header_value("Content-Type"), req.body});
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (req.method != "POST" || req.target != "/api/chat.postMessage") {
        reply = {404, "not found"};
      } else if (req.get_header_value("Authorization") != "Bearer " + token_) {
        reply = {200, R"({"ok":false,"error":"invalid_auth"})"};
      } else if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = {200,
                 R"({"ok":true,"channel":"C1","ts":"1000.)" + std::to_string(++next_ts_) + R"("})"};
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  const std::string token_;
  std::mutex mutex_;
  std::deque<Reply> script_;
  int next_ts_ = 0;
  RequestLog requests_;
  // Last: it stops before the members its handler uses go away.
  LoopbackHttpServer server_;
};

}  // namespace vrel::testing
