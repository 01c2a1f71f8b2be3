/*
 * Turns each SyncError kind into the user's message: kinds whose detail is a name get it quoted
 * through base::quote_found, and the other kinds put a fixed label before their detail.
 */
#include "runtime/sync/error/sync_error.h"

#include "base/quote.h"

namespace vrel::runtime::sync::error {

std::string SyncError::to_string() const {
  switch (kind) {
    case Kind::kSpecNotDefined:
      return "sync spec not defined for asset " + base::quote_found(detail, base::Marks::kSingle);
    case Kind::kStageNotDefined:
      return "stage " + base::quote_found(detail, base::Marks::kSingle) +
             " is not defined in sync spec";
    case Kind::kSpawn:
      return "failed to spawn process: " + detail;
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kLog:
      return "log error: " + detail;
    case Kind::kParseCompiledAsset:
      return "failed to parse compiled asset: " + detail;
    case Kind::kCompile:
      return "compile error: " + detail;
    case Kind::kDbtCloud:
      return "dbt Cloud error: " + detail;
    case Kind::kEvaluate:
      return "evaluate error: " + detail;
    case Kind::kConnection:
      return "connection error: " + detail;
    case Kind::kSerialization:
      return "serialization error: " + detail;
    case Kind::kInvalidSyncType:
      // Uses Marks::kNone, unlike the asset and stage names, which take single marks.
      return "invalid sync_type: " + base::quote_found(detail, base::Marks::kNone);
    case Kind::kSubprocessEnv:
      return "subprocess env resolution error: " + detail;
    // Only this kind reads `seconds`; for example, seconds 30 ends the text with "timed out after
    // 30s".
    case Kind::kStepTimeout:
      return "sync step " + base::quote_found(detail, base::Marks::kSingle) + " timed out after " +
             std::to_string(seconds) + "s";
    case Kind::kLockNotAcquired:
      return "failed to acquire sync lock for asset " +
             base::quote_found(detail, base::Marks::kSingle);
    case Kind::kLockStorage:
      return "lock storage error: " + detail;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the bare
  // detail is the message then.
  return detail;
}

}  // namespace vrel::runtime::sync::error
