/*
 * Renders an EvaluateError as the message users see. Most kinds put a fixed label in front of the
 * wrapped detail text. The missing-connection and timeout kinds quote the condition name held in
 * detail, and the stopped kind ignores detail entirely.
 */
#include "runtime/evaluate/result/evaluate_error.h"

#include "base/quote.h"

namespace vrel::runtime::evaluate::result {

std::string EvaluateError::to_string() const {
  switch (kind) {
    case Kind::kConnection:
      return "connection error: " + detail;
    case Kind::kUnexpectedQueryResult:
      return "unexpected query result: " + detail;
    case Kind::kCommand:
      return "command error: " + detail;
    case Kind::kMissingConnection:
      // The condition name goes through base::quote_found with single marks rather than being
      // inserted raw.
      return "condition " + base::quote_found(detail, base::Marks::kSingle) +
             " requires a DB connection, but none is configured";
    case Kind::kLog:
      return "log error: " + detail;
    case Kind::kCompile:
      return "compile error: " + detail;
    case Kind::kParseCompiledAsset:
      return "failed to parse compiled asset: " + detail;
    case Kind::kNonSelectQuery:
      return "SQL query must be a single SELECT statement (read-only direct access): " + detail;
    case Kind::kCache:
      return "cache error: " + detail;
    case Kind::kSerialization:
      return "serialization error: " + detail;
    case Kind::kSubprocessEnv:
      return "subprocess env resolution error: " + detail;
    case Kind::kTimeout:
      // seconds prints as a plain integer; for example, 30 ends the message with "timed out after
      // 30s".
      return "condition " + base::quote_found(detail, base::Marks::kSingle) + " timed out after " +
             std::to_string(seconds) + "s";
    case Kind::kStopped:
      return "evaluation was stopped before it finished";
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an integer; the
  // bare detail is then the message.
  return detail;
}

}  // namespace vrel::runtime::evaluate::result
