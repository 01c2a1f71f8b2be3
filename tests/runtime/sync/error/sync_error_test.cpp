/*
 * Checks that each SyncError listed, whether built by a named factory or by make with a Kind and a
 * detail, renders through to_string as its exact message. Most kinds render as a fixed prefix, a
 * colon and the detail. The named factories instead place their quoted name, or a step name and a
 * seconds count, inside a sentence.
 */
#include "runtime/sync/error/sync_error.h"

#include <gtest/gtest.h>

namespace vrel::runtime::sync::error {
namespace {
namespace VREL_UNITY_ID {

TEST(SyncErrorTest, DisplayTexts) {
  using K = SyncError::Kind;
  // Each pair holds an error and its exact expected text. step_timeout appends its number with an
  // 's' suffix, so 90 renders as '90s'.
  const std::pair<SyncError, std::string> cases[] = {
      {SyncError::spec_not_defined("a"), "sync spec not defined for asset 'a'"},
      {SyncError::stage_not_defined("x"), "stage 'x' is not defined in sync spec"},
      {SyncError::make(K::kSpawn, "dbt: gone"), "failed to spawn process: dbt: gone"},
      {SyncError::make(K::kIo, "x"), "I/O error: x"},
      {SyncError::make(K::kLog, "x"), "log error: x"},
      {SyncError::make(K::kParseCompiledAsset, "x"), "failed to parse compiled asset: x"},
      {SyncError::make(K::kCompile, "x"), "compile error: x"},
      {SyncError::make(K::kDbtCloud, "x"), "dbt Cloud error: x"},
      {SyncError::evaluate("x"), "evaluate error: x"},
      {SyncError::make(K::kConnection, "x"), "connection error: x"},
      {SyncError::make(K::kSerialization, "x"), "serialization error: x"},
      {SyncError::make(K::kInvalidSyncType, "x"), "invalid sync_type: x"},
      {SyncError::make(K::kSubprocessEnv, "x"), "subprocess env resolution error: x"},
      {SyncError::step_timeout("run", 90), "sync step 'run' timed out after 90s"},
      {SyncError::lock_not_acquired("a"), "failed to acquire sync lock for asset 'a'"},
      {SyncError::make(K::kLockStorage, "x"), "lock storage error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync::error
