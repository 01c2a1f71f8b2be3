// Clock: the seam through which loop, timer and TTL logic read wall and monotonic time, so
// tests can replace it. system_clock() is the real one; it is thread-safe and never destroyed.
#pragma once

#include <chrono>
#include <mutex>

namespace vrel::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonic() const = 0;
};

// The process clock (real time).
const Clock& system_clock();

// A clock that only moves when told to; for tests. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}})
      : wall_(start), mono_(MonoTime{std::chrono::seconds{1000}}) {}

  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonoTime monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  void set_wall(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
};

}  // namespace vrel::base
