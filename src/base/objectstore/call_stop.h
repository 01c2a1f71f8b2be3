// CallStop: how a caller may end one bucket call early: a stop token, and a deadline that ends
// it sooner than the call's own limits (call_limits.h). Plain value; made from a stop token alone.
#pragma once

#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace vrel::base::objectstore {

struct CallStop {
  // A stop token alone converts, so a caller that only cancels passes just its token.
  CallStop(std::stop_token stop = {}, std::optional<Clock::MonoTime> deadline = std::nullopt)
      : stop(std::move(stop)), deadline(deadline) {}
  // A stop request ends the call at once.
  std::stop_token stop;
  // The call ends by then, on the client's clock (system_clock() outside tests).
  std::optional<Clock::MonoTime> deadline;
};

}  // namespace vrel::base::objectstore
