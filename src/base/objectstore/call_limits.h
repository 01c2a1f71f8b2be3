// CallLimits: the time limits of every bucket request, so that a store that accepts a
// connection and then stalls, trickles or sends without end can never hold a lock call or a store
// call for ever. Plain values; the production limits live here and nowhere else, and tests inject
// shorter ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

#include "base/bound.h"
#include "base/clock.h"
#include "base/http/client.h"

namespace vrel::base::objectstore {

struct CallLimits {
  // A request that moves less than http::kStallBytesPerSecond for this long fails; waiting for
  // the reply counts as moving nothing. Whole seconds, at least one.
  std::chrono::seconds stall{30};
  // Every request ends within this, connect to last byte, whatever the peer sends: a record, a
  // listing page or a token comes back in far less from a store that answers at all.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // An upload gets the time its body takes at this many bytes a second on top, so that a large
  // file fits on a slow link (64 KiB a second is 512 kbit/s).
  std::size_t upload_bytes_per_second = 64 * 1024;
};

inline constexpr CallLimits kBucketCallLimits{};

// The limit of one request that uploads `body_bytes`: `request`, and the upload's time on top.
std::chrono::milliseconds request_limit(const CallLimits& limits, std::size_t body_bytes);

// The send options of one bucket request uploading `body_bytes`: the stall limit, the deadline
// of its request limit counted from now on `clock` or the caller's own (read on `clock`'s scale)
// when that comes first, and the caller's stop token (a stop request aborts the request at once).
// Statuses come back as responses and bodies are not capped; the clients judge both themselves.
http::SendOptions bucket_send_options(const CallLimits& limits, const Clock& clock,
                                      const Bound& bound, std::size_t body_bytes = 0);

}  // namespace vrel::base::objectstore
