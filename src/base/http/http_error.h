// HttpError: why an exchange failed. A plain value; its text never holds request headers,
// tokens, keys or bodies, so callers may put it into their own messages and logs.
#pragma once

#include <string>

namespace vrel::base::http {

enum class HttpErrorKind {
  kInvalidRequest,  // refused before sending (a header with a line break, ...)
  kTransport,       // name resolution, connection, TLS, protocol faults
  kTimeout,         // the connect timeout or the deadline passed, or the transfer stalled
  kCancelled,       // the stop token was triggered
  kStatus,          // a reply status from 400 to 599; its body is not read
  kBodyTooLarge,    // the reply body is longer than the cap
};

struct HttpError {
  HttpErrorKind kind;
  long status = 0;  // the reply status for kStatus
  // "http status: 404" for kStatus; otherwise a description of the fault.
  std::string message;

  std::string to_string() const { return message; }
};

}  // namespace vrel::base::http
