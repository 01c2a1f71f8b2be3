/*
 * Keeps the stall limit in one process-wide atomic, read by every exchange and swapped by the
 * scoped test override, and builds each exchange's send options and abandonment verdict from the
 * caller's Bound.
 */
#include "runtime/kind/connection/call_limits.h"

#include <atomic>

namespace vrel::runtime::kind::connection {
namespace {

// Read on each warehouse_send_options call, so a change reaches only exchanges started afterwards.
std::atomic<std::chrono::seconds::rep> stall_seconds{kWarehouseStallLimit.count()};

}  // namespace

std::chrono::seconds warehouse_stall_limit() { return std::chrono::seconds(stall_seconds.load()); }

base::http::SendOptions warehouse_send_options(const base::Bound& when) {
  base::http::SendOptions options;
  options.bound = when;
  options.stall = warehouse_stall_limit();
  options.max_body = base::http::kMaxReplyBody;
  return options;
}

std::optional<ConnectionError> abandoned_exchange(const base::http::HttpError& error,
                                                  const base::Bound& when) {
  // A cancellation is laid to the stop, even when the deadline has passed too.
  if (error.kind == base::http::HttpErrorKind::kCancelled) return abandoned_by(true);
  // Any other error, such as a stall or an HTTP status, counts as abandoned once the deadline has
  // passed.
  if (when.passed().by_deadline) return abandoned_by(false);
  return std::nullopt;
}

// exchange installs the new limit and returns the old one in one step, and the destructor stores
// that old one back.
ScopedWarehouseStallLimit::ScopedWarehouseStallLimit(std::chrono::seconds limit)
    : previous_(std::chrono::seconds(stall_seconds.exchange(limit.count()))) {}

ScopedWarehouseStallLimit::~ScopedWarehouseStallLimit() { stall_seconds.store(previous_.count()); }

}  // namespace vrel::runtime::kind::connection
