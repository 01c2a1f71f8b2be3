// A loopback HTTP server on 127.0.0.1 with an ephemeral port for the HTTP layer's tests. It
// records every request it saw; handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrel::base::http {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    // A proxy configured on the machine must not stand between the client and this server.
    ::setenv("no_proxy", "127.0.0.1", 1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body});
      }
      changed_.notify_all();
      reply_(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    // Listening starts here, so requests queue even before the accept thread runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a quick test could never shut it down.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Blocks until a request has arrived (a handler may then hold it, see hold()).
  void wait_for_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !seen_.empty(); });
  }
  // For a handler: waits until the test calls release().
  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  Reply reply_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
};

}  // namespace vrel::base::http
