#include "base/objectstore/call_limits.h"

#include <algorithm>

namespace vrel::base::objectstore {

http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock,
                                      const Bound& bound) {
  http::SendOptions options;
  options.low_speed = http::LowSpeedLimit{1, limits.stall};
  options.deadline = clock.monotonic() + limits.total;
  const auto callers = bound.deadline_on(clock);
  if (callers && *callers < *options.deadline) options.deadline = callers;
  options.clock = &clock;
  options.stop = bound.stop;
  options.error_status_fails = false;
  options.max_body = std::nullopt;
  return options;
}

}  // namespace vrel::base::objectstore
