#include "runtime/kind/connection/cancellable_semaphore.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vrel::runtime::kind::connection {

CancellableSemaphore::Permit& CancellableSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void CancellableSemaphore::Permit::release() {
  if (owner_) std::exchange(owner_, nullptr)->give_back();
}

std::shared_ptr<CancellableSemaphore> CancellableSemaphore::create(std::size_t permits) {
  return std::shared_ptr<CancellableSemaphore>(
      new CancellableSemaphore(std::max<std::size_t>(permits, 1)));
}

std::optional<CancellableSemaphore::Permit> CancellableSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return available_ > 0; })) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

void CancellableSemaphore::acquire_async(std::stop_token stop, Granted granted) {
  auto waiter = std::make_shared<Waiter>();
  waiter->granted = std::move(granted);
  waiter->stop = stop;
  // Dropped outside the lock: destroying an entry waits for a stop callback that runs elsewhere.
  std::vector<std::shared_ptr<Waiter>> dropped;
  {
    std::unique_lock lock(mutex_);
    // Entries whose stop came first have called back already; they only wait to be dropped.
    while (!waiters_.empty() && waiters_.front()->claimed) {
      dropped.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    if (waiters_.empty() && available_ > 0) {
      --available_;
      lock.unlock();
      waiter->granted(Permit(shared_from_this()));
      return;
    }
    waiters_.push_back(waiter);
  }
  // Outside the lock: the callback runs at once when the stop was requested already. It only
  // claims the entry; a grant or a later acquire_async drops it from the queue.
  Waiter* raw = waiter.get();
  waiter->on_stop.emplace(stop, std::function<void()>([raw] {
                            if (raw->claimed.exchange(true)) return;
                            auto granted = std::move(raw->granted);
                            granted(std::nullopt);
                          }));
}

std::size_t CancellableSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void CancellableSemaphore::give_back() {
  std::shared_ptr<Waiter> next;
  // Dropped outside the lock, as in acquire_async.
  std::vector<std::shared_ptr<Waiter>> dropped;
  // Claimed here although their stop callbacks have not run yet: told outside the lock.
  std::vector<std::shared_ptr<Waiter>> stopped;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      std::shared_ptr<Waiter> front = std::move(waiters_.front());
      waiters_.pop_front();
      if (front->claimed.exchange(true)) {
        dropped.push_back(std::move(front));
      } else if (front->stop.stop_requested()) {
        // A stopped waiter given a permit would only give it back at once, from inside this
        // call: a stop would then pass the permit down every waiter, one call inside the other.
        stopped.push_back(std::move(front));
      } else {
        next = std::move(front);
        break;
      }
    }
    if (!next) ++available_;
  }
  for (auto& waiter : stopped) {
    auto granted = std::move(waiter->granted);
    granted(std::nullopt);
  }
  if (!next) {
    freed_.notify_one();
    return;
  }
  // The count passes to the waiter as it is: it was never given back.
  auto granted = std::move(next->granted);
  granted(Permit(shared_from_this()));
}

}  // namespace vrel::runtime::kind::connection
