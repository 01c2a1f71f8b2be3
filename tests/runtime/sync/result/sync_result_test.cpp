#include <gtest/gtest.h>

#include "base/json/write.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::result {
namespace {

TEST(SyncResultTest, CompactFormRoundTrips) {
  SyncExecutionResult result{"e1",
                             "orders",
                             SyncType::kSync,
                             {{Stage::kPre,
                               0,
                               "out\n",
                               "",
                               "2024-05-06T07:08:09+00:00",
                               "2024-05-06T07:08:10+00:00",
                               {"make", "prep"}},
                              {Stage::kRun,
                               -1,
                               "",
                               "killed",
                               "2024-05-06T07:08:10+00:00",
                               "2024-05-06T07:08:11.500+00:00",
                               {"run"}}},
                             false};
  std::string text = base::json::dump_compact(to_json(result));
  EXPECT_EQ(text,
            R"({"executionId":"e1","assetName":"orders","syncType":"sync","stages":[)"
            R"({"stage":"pre","exitCode":0,"stdout":"out\n","stderr":"",)"
            R"("startedAt":"2024-05-06T07:08:09+00:00","finishedAt":"2024-05-06T07:08:10+00:00",)"
            R"("args":["make","prep"]},{"stage":"run","exitCode":-1,"stdout":"","stderr":"killed",)"
            R"("startedAt":"2024-05-06T07:08:10+00:00",)"
            R"("finishedAt":"2024-05-06T07:08:11.500+00:00","args":["run"]}],"success":false})");
  EXPECT_EQ(*read_sync_execution_result(text), result);
}

TEST(SyncResultTest, StageTexts) {
  for (Stage stage : {Stage::kPre, Stage::kRun, Stage::kPost}) {
    EXPECT_EQ(stage_from_text(stage_text(stage)), stage);
  }
  EXPECT_FALSE(stage_from_text("Run").has_value());
  auto bad = read_sync_execution_result(
      R"({"executionId":"e","assetName":"a","syncType":"full","stages":[],"success":true})");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("unknown variant `full`, expected `sync`"))
      << bad.error().text();
}

}  // namespace
}  // namespace vrel::runtime::sync::result
