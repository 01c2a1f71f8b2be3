// send: one blocking HTTP exchange through its own libcurl handle. Thread-safe: any number of
// threads may send at once; nothing is shared between requests (no connection reuse).
//
// TLS peers are always verified. Proxies come from the usual environment variables, as libcurl
// reads them (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY; the upper-case HTTP_PROXY is not
// read, by libcurl's design). Redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/bound.h"
#include "base/http/http_error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/result.h"

namespace vrel::base::http {

// The largest reply body read by default: 10 MiB.
inline constexpr std::size_t kMaxReplyBody = 10 * 1024 * 1024;

// A transfer that moves fewer than this many bytes a second, upload and download together and
// averaged over the last few seconds, has stalled: a peer that trickles a few bytes a second holds
// a request as long as one that sends nothing, and carries no answer either. No working link is
// that slow.
inline constexpr long kStallBytesPerSecond = 1024;

struct SendOptions {
  // The caller's stop and deadline. A stop request aborts the exchange at once with
  // HttpErrorKind::kCancelled; the deadline, read on the bound's clock, limits the whole exchange
  // (none: no limit) and fails it with kTimeout. A bound that has passed sends nothing.
  Bound bound;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that stays below kStallBytesPerSecond for this long fails with kTimeout
  // ("Operation too slow"); waiting for the reply, and its head, count as moving nothing. Every
  // request has one, with or without a deadline. Whole seconds, at least one.
  std::chrono::seconds stall{30};
  // Reply bodies longer than this fail with kBodyTooLarge; none: no cap.
  std::optional<std::size_t> max_body = kMaxReplyBody;
  // A status from 400 to 599 fails with kStatus; false returns it as a Response with its body.
  bool error_status_fails = true;
};

Result<Response, HttpError> send(const Request& request, const SendOptions& options = {});

}  // namespace vrel::base::http
