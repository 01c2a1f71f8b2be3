// ConnectionError: the one error of every warehouse client and of client creation. A plain value
// whose to_string() is the text users see ("query failed: ..."); safe to copy between threads.
#pragma once

#include <ostream>
#include <string>

#include "base/bound.h"

namespace vrel::runtime::kind::connection {

struct ConnectionError {
  enum class Kind {
    kUnsupportedAdapter,  // "unsupported adapter type: {}"
    kMissingField,        // "missing required field '{}' in profile output"
    kAuth,                // "authentication failed: {}"
    kQuery,               // "query failed: {}"
    kHttp,                // "http error: {}"
    // The caller stopped waiting (stop request or deadline) before the warehouse answered. The
    // caller that asked for it reports its own error (a timeout) in place of this one.
    kAbandoned,  // "abandoned: {}"
  };

  Kind kind = Kind::kQuery;
  std::string detail;
  // kAbandoned: the caller's stop ended the wait, not its deadline.
  bool by_stop = false;

  static ConnectionError unsupported_adapter(std::string text) {
    return {Kind::kUnsupportedAdapter, std::move(text)};
  }
  static ConnectionError missing_field(std::string key) {
    return {Kind::kMissingField, std::move(key)};
  }
  static ConnectionError auth(std::string text) { return {Kind::kAuth, std::move(text)}; }
  static ConnectionError query(std::string text) { return {Kind::kQuery, std::move(text)}; }
  static ConnectionError http(std::string text) { return {Kind::kHttp, std::move(text)}; }
  static ConnectionError abandoned(std::string text) { return {Kind::kAbandoned, std::move(text)}; }

  std::string to_string() const;
  bool operator==(const ConnectionError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ConnectionError& error) {
  return out << error.to_string();
}

// The kAbandoned error of a caller whose bound has passed, saying whether its stop or its
// deadline came (the stop when both have, and then by_stop).
ConnectionError abandoned_error(const base::Bound& when);
// The kAbandoned error of a wait that its caller's stop ended (by_stop), or its deadline.
ConnectionError abandoned_by(bool stop);

}  // namespace vrel::runtime::kind::connection
