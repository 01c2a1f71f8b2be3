/*
 * Turns CallLimits into the time budget of one bucket request and the http send options that carry
 * it.
 */
#include "base/objectstore/call_limits.h"

#include <algorithm>

namespace vrel::base::objectstore {

std::chrono::milliseconds request_limit(const CallLimits& limits, std::size_t body_bytes) {
  // Clamped to one byte a second so that a zero rate cannot divide by zero.
  const std::size_t rate = std::max<std::size_t>(limits.upload_bytes_per_second, 1);
  // Example: 1 MiB at 64 KiB a second adds 16000 ms, so with the default request limit the call
  // gets 46 seconds.
  return limits.request + std::chrono::milliseconds(body_bytes * 1000 / rate);
}

http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock,
                                      const Bound& bound, std::size_t body_bytes) {
  http::SendOptions options;
  // The caller's deadline moved onto `clock`, where the request limit is counted too.
  options.bound =
      Bound{bound.stop, bound.deadline_on(clock), &clock}.within(request_limit(limits, body_bytes));
  options.stall = limits.stall;
  options.error_status_fails = false;
  options.max_body = std::nullopt;
  return options;
}

}  // namespace vrel::base::objectstore
