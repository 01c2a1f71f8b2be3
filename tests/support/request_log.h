// RequestLog: what a loopback fake server keeps of the requests it got, and the switch that
// makes it stop answering like a service that hangs. Handlers record on the server's threads
// while tests read and wait on theirs; every call is thread-safe. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vrel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string content_type;
  std::string body;
};

class RequestLog {
 public:
  // Held handlers are let go, so the server's threads can end.
  ~RequestLog() { hold(false); }

  // Called first by a handler; while held it then blocks until the hold is lifted.
  void record(RecordedRequest request) {
    std::unique_lock lock(mutex_);
    seen_.push_back(std::move(request));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  // While on, requests are recorded and then held without an answer.
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      held_ = on;
    }
    changed_.notify_all();
  }
  std::vector<RecordedRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Blocks until `n` requests have arrived; false when they did not within a generous watchdog.
  [[nodiscard]] bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> seen_;
  bool held_ = false;
};

}  // namespace vrel::testing
