#include "base/objectstore/call_limits.h"

#include <algorithm>

namespace vrel::base::objectstore {

std::chrono::milliseconds request_limit(const CallLimits& limits, std::size_t body_bytes) {
  const std::size_t rate = std::max<std::size_t>(limits.upload_bytes_per_second, 1);
  return limits.request + std::chrono::milliseconds(body_bytes * 1000 / rate);
}

http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock,
                                      const Bound& bound, std::size_t body_bytes) {
  http::SendOptions options;
  options.stall = limits.stall;
  options.deadline = clock.monotonic() + request_limit(limits, body_bytes);
  const auto callers = bound.deadline_on(clock);
  if (callers && *callers < *options.deadline) options.deadline = callers;
  options.clock = &clock;
  options.stop = bound.stop;
  options.error_status_fails = false;
  options.max_body = std::nullopt;
  return options;
}

}  // namespace vrel::base::objectstore
