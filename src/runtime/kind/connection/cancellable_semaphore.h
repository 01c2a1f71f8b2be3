// CancellableSemaphore: a counting semaphore whose waits end on a stop request, handing out
// permits as guards. A permit keeps its semaphore alive and gives its count back when it goes,
// on every path, also in a task that was abandoned. Thread-safe; always owned by shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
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

  std::size_t available() const;

 private:
  explicit CancellableSemaphore(std::size_t permits) : available_(permits) {}
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t available_;
};

}  // namespace vrel::runtime::kind::connection
