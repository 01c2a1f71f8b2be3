// A loopback stand-in for the dbt Cloud administrative API, for tests: one account with its
// token, the jobs list and the in-progress runs list (each a scripted status and body), a 401
// for a wrong token and a 404 for any other account or path. It can also hold every request
// unanswered, like a service that stopped responding. Handlers run on the server's threads;
// every public call is thread-safe. Header-only.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/request_log.h"

namespace vrel::testing {

class FakeDbtCloudServer {
 public:
  FakeDbtCloudServer(std::string account_id, std::string token)
      : account_id_(std::move(account_id)),
        token_(std::move(token)),
        server_([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }) {
  }
  // Held requests are let go first, so the server's threads can end.
  ~FakeDbtCloudServer() { requests_.hold(false); }
  FakeDbtCloudServer(const FakeDbtCloudServer&) = delete;
  FakeDbtCloudServer& operator=(const FakeDbtCloudServer&) = delete;

  std::string url() const { return server_.url(); }

  void set_jobs(int status, std::string body) {
    std::lock_guard lock(mutex_);
    jobs_ = {status, std::move(body)};
  }
  void set_runs(int status, std::string body) {
    std::lock_guard lock(mutex_);
    runs_ = {status, std::move(body)};
  }
  // While set, requests are recorded and then held without an answer.
  void set_unresponsive(bool on) { requests_.hold(on); }

  std::vector<RecordedRequest> seen() const { return requests_.seen(); }
  [[nodiscard]] bool wait_for_requests(std::size_t n) { return requests_.wait_for(n); }

 private:
  struct Reply {
    int status = 200;
    std::string body = R"({"data": []})";
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    requests_.record({req.method, req.target, req.get_header_value("Authorization"),
                      req.get_header_value("Content-Type"), req.body});
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      const std::string account = "/api/v2/accounts/" + account_id_;
      if (req.get_header_value("Authorization") != "Token " + token_) {
        reply = {401, R"({"status": {"code": 401, "is_success": false}})"};
      } else if (req.method == "GET" && req.target == account + "/jobs/") {
        reply = jobs_;
      } else if (req.method == "GET" && req.target == account + "/runs/?status=3") {
        reply = runs_;
      } else {
        reply = {404, R"({"status": {"code": 404, "is_success": false}})"};
      }
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  const std::string account_id_;
  const std::string token_;
  std::mutex mutex_;
  Reply jobs_;
  Reply runs_;
  RequestLog requests_;
  // Last: it stops before the members its handler uses go away.
  LoopbackHttpServer server_;
};

}  // namespace vrel::testing
