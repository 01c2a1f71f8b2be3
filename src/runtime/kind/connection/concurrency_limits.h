// ConcurrencyLimits: the permits that keep concurrent work on one database within its client's
// max_concurrency, whichever task, asset or connection resource the work comes from. One object
// per batch of concurrent work (an evaluate_all call, a serve run); thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection {

// Held work on a limited database; the permit goes back when it is destroyed. An empty permit
// (a client without a shared limit) holds nothing.
class ConcurrencyPermit {
 public:
  ConcurrencyPermit() = default;
  ConcurrencyPermit(ConcurrencyPermit&& other) noexcept;
  ConcurrencyPermit& operator=(ConcurrencyPermit&& other) noexcept;
  ConcurrencyPermit(const ConcurrencyPermit&) = delete;
  ConcurrencyPermit& operator=(const ConcurrencyPermit&) = delete;
  ~ConcurrencyPermit();

  bool holds() const { return semaphore_ != nullptr; }

 private:
  friend class ConcurrencyLimits;
  explicit ConcurrencyPermit(std::shared_ptr<std::counting_semaphore<>> semaphore);
  std::shared_ptr<std::counting_semaphore<>> semaphore_;
};

class ConcurrencyLimits {
 public:
  // Waits for a free permit of the client's database and returns it. A client without a limit
  // or without a concurrency scope gets an empty permit at once: nothing else can reach what it
  // reaches. The first client seen for a scope fixes that scope's count (a limit of 0 counts as
  // 1, so work is never shut out for good). Waiting has no time limit: every holder is working
  // and gives its permit back when done.
  ConcurrencyPermit acquire(const Connection& client);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::counting_semaphore<>>> by_scope_;
};

}  // namespace vrel::runtime::kind::connection
