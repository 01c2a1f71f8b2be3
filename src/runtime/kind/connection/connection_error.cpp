/*
 * Renders a ConnectionError as the text users see, with one prefix per kind in front of its
 * detail. It also builds the kAbandoned error of a wait that ended early: abandoned_error asks the
 * bound which limit passed and hands that to abandoned_by.
 */
#include "runtime/kind/connection/connection_error.h"

#include <fmt/format.h>

namespace vrel::runtime::kind::connection {

std::string ConnectionError::to_string() const {
  switch (kind) {
    case Kind::kUnsupportedAdapter:
      return fmt::format("unsupported adapter type: {}", detail);
    case Kind::kMissingField:
      return fmt::format("missing required field '{}' in profile output", detail);
    case Kind::kAuth:
      return fmt::format("authentication failed: {}", detail);
    case Kind::kQuery:
      return fmt::format("query failed: {}", detail);
    case Kind::kHttp:
      return fmt::format("http error: {}", detail);
    case Kind::kAbandoned:
      return fmt::format("abandoned: {}", detail);
  }
  // Reached only when kind holds a value outside the enumerators; the bare detail then stands
  // alone.
  return detail;
}

ConnectionError abandoned_error(const base::Bound& when) {
  return abandoned_by(when.passed().by_stop);
}

ConnectionError abandoned_by(bool stop) {
  if (!stop) return ConnectionError::abandoned("deadline passed before the warehouse answered");
  ConnectionError error =
      ConnectionError::abandoned("stop requested before the warehouse answered");
  error.by_stop = true;
  return error;
}

}  // namespace vrel::runtime::kind::connection
