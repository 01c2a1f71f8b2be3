// A loopback HTTP server on 127.0.0.1 with an ephemeral port for the HTTP layer's tests. It
// records every request it saw; handlers run on the server's own threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http.h"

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

  explicit LoopbackServer(Reply reply)
      : reply_(std::move(reply)),
        server_([this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body});
          }
          changed_.notify_all();
          reply_(req, res);
        }) {}
  // Held handlers are let go before the server stops, so its threads can end.
  ~LoopbackServer() { release(); }

  std::string url(const std::string& path = "/") const { return server_.url(path); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Blocks until a request has arrived (a handler may then hold it, see hold()); false when
  // none came within a generous watchdog.
  [[nodiscard]] bool wait_for_request() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWatchdog, [&] { return !seen_.empty(); });
  }
  // For a handler: waits until the test calls release() (or the watchdog ends the wait).
  void hold() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWatchdog, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::chrono::minutes kWatchdog{1};
  Reply reply_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
  // Last: it stops (and its handler threads end) before the members they use go away.
  vrel::testing::LoopbackHttpServer server_;
};

}  // namespace vrel::base::http
