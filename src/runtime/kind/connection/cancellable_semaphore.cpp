#include "runtime/kind/connection/cancellable_semaphore.h"

#include <algorithm>
#include <utility>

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

std::size_t CancellableSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void CancellableSemaphore::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

}  // namespace vrel::runtime::kind::connection
