#include "runtime/kind/connection/call_limits.h"

#include <atomic>

namespace vrel::runtime::kind::connection {
namespace {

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

ScopedWarehouseStallLimit::ScopedWarehouseStallLimit(std::chrono::seconds limit)
    : previous_(std::chrono::seconds(stall_seconds.exchange(limit.count()))) {}

ScopedWarehouseStallLimit::~ScopedWarehouseStallLimit() { stall_seconds.store(previous_.count()); }

}  // namespace vrel::runtime::kind::connection
