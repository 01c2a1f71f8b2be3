// The stall limit of every warehouse exchange: a peer that accepts a connection and then sends
// nothing, or trickles, ends the call with an error instead of holding it (and any lock its caller
// holds) for ever. Defined here and nowhere else; test code alone may shorten it. Thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "base/bound.h"
#include "base/http/client.h"
#include "runtime/kind/connection/connection_error.h"

namespace vrel::runtime::kind::connection {

// An exchange that moves less than base::http::kStallBytesPerSecond for this long fails. It
// outlasts every silence of a healthy service (BigQuery holds a query request up to about 200 s
// before it answers that the job still runs, Snowflake about 45 s); work that runs longer is
// polled, so each exchange stays short.
inline constexpr std::chrono::seconds kWarehouseStallLimit{300};

// The limit in force: kWarehouseStallLimit unless a test set another.
std::chrono::seconds warehouse_stall_limit();

// The HTTP options of one exchange made for a caller: its stop token, deadline and clock, the
// stall limit, and the 10 MiB reply limit.
base::http::SendOptions warehouse_send_options(const base::Bound& when);

// What an exchange sent with warehouse_send_options(when) that failed with `error` comes to when
// its caller gave up: kAbandoned by the stop when the stop cancelled the request, by the deadline
// once that has come; none otherwise, the warehouse's own failure, whenever the stop came.
std::optional<ConnectionError> abandoned_exchange(const base::http::HttpError& error,
                                                  const base::Bound& when);

// For tests: another stall limit for the length of a scope; restores the one before.
class ScopedWarehouseStallLimit {
 public:
  explicit ScopedWarehouseStallLimit(std::chrono::seconds limit);
  ~ScopedWarehouseStallLimit();
  ScopedWarehouseStallLimit(const ScopedWarehouseStallLimit&) = delete;
  ScopedWarehouseStallLimit& operator=(const ScopedWarehouseStallLimit&) = delete;

 private:
  std::chrono::seconds previous_;
};

}  // namespace vrel::runtime::kind::connection
