// CancellableSemaphore: a counting semaphore whose waits end on a stop request, handing out
// permits as guards, to a blocked caller (acquire) or to a callback that starts work once a
// permit is free (acquire_async), so work waiting for a database holds no thread meanwhile. A
// permit keeps its semaphore alive and gives its count back when it goes, on every path, also in
// a task that was abandoned. Thread-safe; always owned by shared_ptr.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vrel::runtime::kind::connection {

class CancellableSemaphore : public std::enable_shared_from_this<CancellableSemaphore> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class CancellableSemaphore;
    explicit Permit(std::shared_ptr<CancellableSemaphore> owner) : owner_(std::move(owner)) {}
    void release();
    std::shared_ptr<CancellableSemaphore> owner_;
  };

  // A count of 0 is taken as 1, so work on it is never shut out for good.
  static std::shared_ptr<CancellableSemaphore> create(std::size_t permits);

  // Waits for a free permit, with no time limit: every holder is working and gives its permit
  // back when done. None when `stop` is requested before one is free.
  std::optional<Permit> acquire(std::stop_token stop);

  // Called once: with a permit as soon as one is free (at once, on the calling thread, when one
  // is free now; else on the thread that gives one back), or with none on the thread that
  // requests `stop` first. Waiters are served in the order they came, before blocked callers; a
  // waiter whose stop has been requested gets none, also when its callback has not run yet. The
  // callback must not block: it hands the permit on (to a pool) and returns.
  using Granted = std::function<void(std::optional<Permit>)>;
  void acquire_async(std::stop_token stop, Granted granted);

  std::size_t available() const;

 private:
  // One acquire_async caller. Whoever sets `claimed` first (a grant or the stop) calls back.
  struct Waiter {
    Granted granted;
    std::stop_token stop;
    std::atomic<bool> claimed = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
  };

  explicit CancellableSemaphore(std::size_t permits) : available_(permits) {}
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t available_;
  // Bounded by the callers waiting: each holds one entry until it is granted or stopped.
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vrel::runtime::kind::connection
