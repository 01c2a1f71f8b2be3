#include "runtime/kind/connection/concurrency_limits.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vrel::runtime::kind::connection {

ConcurrencyPermit::ConcurrencyPermit(std::shared_ptr<std::counting_semaphore<>> semaphore)
    : semaphore_(std::move(semaphore)) {}

ConcurrencyPermit::ConcurrencyPermit(ConcurrencyPermit&& other) noexcept
    : semaphore_(std::move(other.semaphore_)) {}

ConcurrencyPermit& ConcurrencyPermit::operator=(ConcurrencyPermit&& other) noexcept {
  if (this != &other) {
    if (semaphore_) semaphore_->release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

ConcurrencyPermit::~ConcurrencyPermit() {
  if (semaphore_) semaphore_->release();
}

ConcurrencyPermit ConcurrencyLimits::acquire(const Connection& client) {
  std::optional<std::size_t> limit = client.max_concurrency();
  std::optional<std::string> scope = client.concurrency_scope();
  if (!limit || !scope) return ConcurrencyPermit();
  std::shared_ptr<std::counting_semaphore<>> semaphore;
  {
    std::lock_guard lock(mutex_);
    auto& slot = by_scope_[*scope];
    if (!slot) {
      constexpr auto kMax = static_cast<std::size_t>(std::counting_semaphore<>::max());
      auto count = static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(*limit, 1, kMax));
      slot = std::make_shared<std::counting_semaphore<>>(count);
    }
    semaphore = slot;
  }
  semaphore->acquire();
  return ConcurrencyPermit(std::move(semaphore));
}

}  // namespace vrel::runtime::kind::connection
