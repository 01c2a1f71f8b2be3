/*
 * Checks the JSON form of a sync run record. to_json with dump_compact gives a fixed compact text,
 * and read_sync_execution_result parses that text back to an equal record. The consuming
 * to_compact_json writer must match that text byte for byte for records with zero, one and three
 * stages. Stage names and syncType convert only from their exact texts, so 'Run' and a syncType of
 * 'full' are refused.
 */
#include <gtest/gtest.h>

#include "base/json/write.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::result {
namespace {
namespace VREL_UNITY_ID {

TEST(SyncResultTest, CompactFormRoundTrips) {
  // Two stages cover escapes in stdout, empty strings and a fractional-second finish time: a pre
  // that exits 0 with two args, and a run that exits -1 with stderr text.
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
  // Keys come out in declaration order, not sorted, since executionId precedes assetName.
  // Timestamps stay the given text, including the .500 fraction.
  EXPECT_EQ(text,
            R"({"executionId":"e1","assetName":"orders","syncType":"sync","stages":[)"
            R"({"stage":"pre","exitCode":0,"stdout":"out\n","stderr":"",)"
            R"("startedAt":"2024-05-06T07:08:09+00:00","finishedAt":"2024-05-06T07:08:10+00:00",)"
            R"("args":["make","prep"]},{"stage":"run","exitCode":-1,"stdout":"","stderr":"killed",)"
            R"("startedAt":"2024-05-06T07:08:10+00:00",)"
            R"("finishedAt":"2024-05-06T07:08:11.500+00:00","args":["run"]}],"success":false})");
  // Parsing the text back must give a record equal to the original, so no field is lost or
  // reformatted on the way through.
  EXPECT_EQ(*read_sync_execution_result(text), result);
}

// The consuming writer gives dump_compact's bytes for every kind of record, escapes included.
TEST(SyncResultTest, ConsumingWriterGivesTheCompactForm) {
  // Holds the characters JSON must escape, plus multibyte UTF-8. The NUL is appended as
  // std::string(1, '\0') because a char literal would end at it.
  const StageResult escaped{Stage::kPost,
                            255,
                            "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x1f",
                            "\b\f\r\n caf\xC3\xA9 \xE2\x9C\x93",
                            "2024-05-06T07:08:09+00:00",
                            "2024-05-06T07:08:10+00:00",
                            {"sh", "-c", "echo \"\\n\""}};
  struct Case {
    const char* what;
    SyncExecutionResult result;
  };
  // Zero, one and three stages, so the separators between stage objects are checked for each
  // count.
  const Case cases[] = {
      {"no stage", {"e1", "orders", SyncType::kSync, {}, true}},
      {"one stage", {"e2", "a b", SyncType::kSync, {escaped}, false}},
      {"three stages",
       {"e3",
        "x",
        SyncType::kSync,
        {escaped, StageResult{Stage::kRun, -1, "", "", "s", "f", {}}, escaped},
        true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = base::json::dump_compact(to_json(c.result));
    // to_compact_json consumes its argument, so it gets a copy and c.result is left for the
    // expected text and the trace.
    SyncExecutionResult consumed = c.result;
    const std::string text = to_compact_json(std::move(consumed));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.capacity(), text.size());  // allocated once, at its size
  }
  // Text that is not UTF-8 is replaced, as the compact form replaces it.
  SyncExecutionResult stray{"e", "a", SyncType::kSync, {escaped}, true};
  stray.stages[0].stdout_text =
      "a\xFF"
      "b";
  // The invalid byte between a and b must be replaced while both neighbours stay, so the search
  // looks for the whole a, replacement, b run at the start of the stdout value.
  EXPECT_NE(to_compact_json(std::move(stray))
                .find(R"("stdout":"a)"
                      "\xEF\xBF\xBD"
                      R"(b")"),
            std::string::npos);
}

TEST(SyncResultTest, StageTexts) {
  // Each stage's text converts back to the same stage.
  for (Stage stage : {Stage::kPre, Stage::kRun, Stage::kPost}) {
    EXPECT_EQ(stage_from_text(stage_text(stage)), stage);
  }
  // A capitalised name is refused, so the match is case-sensitive.
  EXPECT_FALSE(stage_from_text("Run").has_value());
  auto bad = read_sync_execution_result(
      R"({"executionId":"e","assetName":"a","syncType":"full","stages":[],"success":true})");
  ASSERT_FALSE(bad.ok());
  // Only the start of the message is compared, so whatever follows the list of expected variants
  // may change.
  EXPECT_TRUE(bad.error().to_string().starts_with("unknown variant `full`, expected `sync`"))
      << bad.error().to_string();
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync::result
