/*
 * Hands out one semaphore per concurrency scope, created on first request under a mutex, so
 * clients with equal scopes count against the same permits; acquire blocks on that semaphore with
 * no stop.
 */
#include "runtime/kind/connection/concurrency_limits.h"

#include <stop_token>
#include <utility>

namespace vrel::runtime::kind::connection {

ConcurrencyPermit ConcurrencyLimits::acquire(const Connection& client) {
  auto semaphore = semaphore_for(client);
  // No semaphore means no shared limit, so the empty permit comes back at once.
  if (!semaphore) return ConcurrencyPermit();
  // A token that is never stopped: the wait ends only with a permit.
  auto permit = semaphore->acquire(std::stop_token());
  // An empty permit here arises only if acquire returns none despite the never-stopped token.
  return permit ? ConcurrencyPermit(std::move(*permit)) : ConcurrencyPermit();
}

std::shared_ptr<CancellableSemaphore> ConcurrencyLimits::semaphore_for(const Connection& client) {
  std::optional<std::size_t> limit = client.max_concurrency();
  std::optional<std::string> scope = client.concurrency_scope();
  // A limit without a scope, or a scope without a limit, gets no semaphore.
  if (!limit || !scope) return nullptr;
  return semaphore_for(*scope, *limit);
}

std::shared_ptr<CancellableSemaphore> ConcurrencyLimits::semaphore_for(const std::string& scope,
                                                                       std::size_t limit) {
  std::lock_guard lock(mutex_);
  auto& slot = by_scope_[scope];
  // A later caller's different limit is ignored: limits 4 then 2 for one scope leave it at 4
  // permits.
  if (!slot) slot = CancellableSemaphore::create(limit);
  return slot;
}

}  // namespace vrel::runtime::kind::connection
