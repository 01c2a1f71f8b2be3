// A loopback stand-in for the dbt Cloud administrative API, for tests: one account with its
// token, the jobs list and the in-progress runs list (each a scripted status and body), a 401
// for a wrong token and a 404 for any other account or path. It can also hold every request
// unanswered, like a service that stopped responding. Handlers run on the server's threads;
// every public call is thread-safe. Header-only.
#pragma once

#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrel::testing {

class FakeDbtCloudServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  FakeDbtCloudServer(std::string account_id, std::string token)
      : account_id_(std::move(account_id)), token_(std::move(token)) {
    // A proxy configured on the machine must not stand between the client and this server.
    ::setenv("no_proxy", "127.0.0.1", 1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDbtCloudServer() {
    set_unresponsive(false);
    server_.stop();
    thread_.join();
  }
  FakeDbtCloudServer(const FakeDbtCloudServer&) = delete;
  FakeDbtCloudServer& operator=(const FakeDbtCloudServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_jobs(int status, std::string body) {
    std::lock_guard lock(mutex_);
    jobs_ = {status, std::move(body)};
  }
  void set_runs(int status, std::string body) {
    std::lock_guard lock(mutex_);
    runs_ = {status, std::move(body)};
  }
  // While set, requests are recorded and then held without an answer.
  void set_unresponsive(bool on) {
    {
      std::lock_guard lock(mutex_);
      unresponsive_ = on;
    }
    changed_.notify_all();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Blocks until `n` requests have arrived.
  void wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= n; });
  }

 private:
  struct Reply {
    int status = 200;
    std::string body = R"({"data": []})";
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::unique_lock lock(mutex_);
      seen_.push_back(Seen{req.method, req.target, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
      changed_.notify_all();
      changed_.wait(lock, [&] { return !unresponsive_; });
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
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Reply jobs_;
  Reply runs_;
  bool unresponsive_ = false;
  std::vector<Seen> seen_;
};

}  // namespace vrel::testing
