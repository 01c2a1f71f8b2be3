// ConcurrencyLimits: the permits that keep concurrent work on one database within its client's
// max_concurrency, whichever task, asset, connection resource or serve controller the work comes
// from. One object per batch of concurrent work (an evaluate_all call, a serve run); thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/kind/connection/cancellable_semaphore.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection {

// Held work on a limited database; the permit goes back when it is destroyed. An empty permit
// (a client without a shared limit) holds nothing.
class ConcurrencyPermit {
 public:
  ConcurrencyPermit() = default;
  explicit ConcurrencyPermit(CancellableSemaphore::Permit permit) : permit_(std::move(permit)) {}

  bool holds() const { return permit_.has_value(); }

 private:
  std::optional<CancellableSemaphore::Permit> permit_;
};

class ConcurrencyLimits {
 public:
  // Waits for a free permit of the client's database and returns it. A client without a limit
  // or without a concurrency scope gets an empty permit at once: nothing else can reach what it
  // reaches. Waiting has no time limit: every holder is working and gives its permit back when
  // done.
  ConcurrencyPermit acquire(const Connection& client);

  // The semaphore counted over the client's scope, for callers that wait on it themselves (with
  // a stop request); null for a client without a limit or without a scope.
  std::shared_ptr<CancellableSemaphore> semaphore_for(const Connection& client);

  // The semaphore counted over `scope`: the first caller for a scope fixes its count (a limit of
  // 0 counts as 1, so work is never shut out for good); every later caller shares it.
  std::shared_ptr<CancellableSemaphore> semaphore_for(const std::string& scope, std::size_t limit);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancellableSemaphore>> by_scope_;
};

}  // namespace vrel::runtime::kind::connection
