#include "base/objectstore/call_limits.h"

#include <algorithm>
#include <utility>

namespace vrel::base::objectstore {

http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock, CallStop stop) {
  http::SendOptions options;
  options.low_speed = http::LowSpeedLimit{1, limits.stall};
  options.deadline = clock.monotonic() + limits.total;
  if (stop.deadline && *stop.deadline < *options.deadline) options.deadline = stop.deadline;
  options.clock = &clock;
  options.stop = std::move(stop.stop);
  options.error_status_fails = false;
  options.max_body = std::nullopt;
  return options;
}

}  // namespace vrel::base::objectstore
