/*
 * Builds a ServeError's message by putting the label of its kind in front of its detail text.
 */
#include "runtime/serve/error/serve_error.h"

namespace vrel::runtime::serve::error {

std::string ServeError::to_string() const {
  switch (kind) {
    case Kind::kCompile:
      return "compile error: " + detail;
    case Kind::kEvaluate:
      return "evaluate error: " + detail;
    case Kind::kIo:
      return "io error: " + detail;
    case Kind::kSync:
      return "sync error: " + detail;
    case Kind::kParse:
      return "parse error: " + detail;
    case Kind::kStorage:
      return "storage error: " + detail;
  }
  // Reached only when kind holds a value outside the six enumerators; the detail is then returned
  // with no label.
  return detail;
}

}  // namespace vrel::runtime::serve::error
