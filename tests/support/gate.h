// Gate: holds test work (a pool job, a notification) until the test releases it or the work's
// stop is requested, counting how many are inside at once and how many left by their stop.
// Thread-safe: the work's threads pass, the test releases and looks.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace vrel::testing {

class Gate {
 public:
  // Blocks until release() or `stop`; true when released.
  bool pass(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    most_inside_ = std::max(most_inside_, ++inside_);
    const bool released = changed_.wait(lock, stop, [this] { return released_; });
    --inside_;
    if (!released) ++stopped_;
    return released;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  std::size_t most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }
  std::size_t stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool released_ = false;
  std::size_t inside_ = 0;
  std::size_t most_inside_ = 0;
  std::size_t stopped_ = 0;
};

}  // namespace vrel::testing
