// CallLimits: the time limits of every bucket request, so that a store that accepts a
// connection and then stalls can never hold a lock call or a store call for ever. Plain values;
// the production limits live here and nowhere else, and tests inject shorter ones.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/bound.h"
#include "base/clock.h"
#include "base/http/client.h"

namespace vrel::base::objectstore {

struct CallLimits {
  // A request that moves less than one byte a second for this long fails; waiting for the
  // reply counts as moving nothing. Whole seconds, at least one.
  std::chrono::seconds stall{30};
  // Every request ends within this, connect to last byte; large uploads fit comfortably.
  std::chrono::milliseconds total{std::chrono::minutes(10)};
};

inline constexpr CallLimits kBucketCallLimits{};

// The send options of one bucket request: the limits, the deadline counted from now on
// `clock` or the caller's own (read on `clock`'s scale) when that comes first, and the caller's
// stop token (a stop request aborts the request at once). Statuses come back as responses and
// bodies are not capped; the clients judge both themselves.
http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock,
                                      const Bound& bound);

}  // namespace vrel::base::objectstore
