/*
 * Checks how an AssetEvalResult is built from conditions, written to JSON and read back. The first
 * test ties `ready` to the conditions, pins the member order that to_json writes and checks that a
 * reader round trip gives an equal result. The second runs read_asset_eval_result over texts that
 * must either read or fail with a fixed message prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/write.h"
#include "runtime/evaluate/result/asset_eval_result.h"

namespace vrel::runtime::evaluate::result {
namespace {
namespace VREL_UNITY_ID {

using base::json::dump_compact;

TEST(AssetEvalResultTest, WritesMembersInDeclaredOrder) {
  // With no conditions the result is ready, and an unset evaluation_id is left out of the JSON
  // entirely.
  auto empty = AssetEvalResult::from_conditions("orders", {});
  EXPECT_TRUE(empty.ready);
  EXPECT_EQ(dump_compact(to_json(empty)), R"({"assetName":"orders","ready":true,"conditions":[]})");

  // One drifted condition among ready ones is enough to make the whole result not ready.
  auto result = AssetEvalResult::from_conditions(
      "orders",
      {{"a", "SQL", ConditionStatus::ready()}, {"b", "Command", ConditionStatus::drifted("")}});
  // Once set, evaluationId is written as the last member, after conditions. A drifted status keeps
  // its reason member even when the reason is empty.
  result.evaluation_id = "ev1";
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(dump_compact(to_json(result)),
            R"({"assetName":"orders","ready":false,"conditions":[)"
            R"({"conditionName":"a","conditionType":"SQL","status":{"state":"ready"}},)"
            R"({"conditionName":"b","conditionType":"Command",)"
            R"("status":{"state":"drifted","reason":""}}],"evaluationId":"ev1"})");
  // The generic value writes sorted keys.
  EXPECT_EQ(dump_compact(to_value(result)).substr(0, 27), R"({"assetName":"orders","cond)");
  // Reading back what to_json wrote must give a result equal to the original, evaluation_id
  // included.
  EXPECT_EQ(*read_asset_eval_result(dump_compact(to_json(result))), result);
}

TEST(AssetEvalResultTest, ReaderRules) {
  // An empty error means the text must read, and the loop then also requires no evaluation_id and
  // only ready conditions. Every readable case is built to satisfy both checks.
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"null evaluationId and an unknown member",
       R"({"extra":[1],"conditions":[],"ready":true,"assetName":"a","evaluationId":null})", ""},
      {"ready status with a reason",
       R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c",)"
       R"("conditionType":"Other","status":{"reason":"x","state":"ready"}}]})",
       ""},
      {"positional forms", R"(["a",true,[["c","SQL",["ready"]]],null])", ""},
      {"drifted without reason",
       R"({"assetName":"a","ready":false,"conditions":[{"conditionName":"c",)"
       R"("conditionType":"SQL","status":{"state":"drifted"}}]})",
       "missing field `reason`"},
      {"state in capitals",
       R"({"assetName":"a","ready":false,"conditions":[{"conditionName":"c",)"
       R"("conditionType":"SQL","status":{"state":"Ready"}}]})",
       "unknown variant `Ready`, expected `ready` or `drifted`"},
      {"repeated key", R"({"assetName":"a","assetName":"b","ready":true,"conditions":[]})",
       "duplicate field `assetName`"},
      {"missing conditions", R"({"assetName":"a","ready":true})", "missing field `conditions`"},
      {"not an object", "1", "invalid type: integer `1`, expected struct AssetEvalResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_asset_eval_result(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_FALSE(read->evaluation_id.has_value());
      for (const auto& condition : read->conditions) EXPECT_TRUE(condition.status.is_ready());
    } else {
      ASSERT_FALSE(read.ok());
      // Only the start of the message is compared, so anything the reader appends after the fixed
      // text is not checked.
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::evaluate::result
