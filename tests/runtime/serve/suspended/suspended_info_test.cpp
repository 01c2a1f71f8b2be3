/*
 * Tests the JSON form of SuspendedInfo: to_json leaves execution_id out when it is absent, and
 * read_suspended_info reads back a record that has one. The reader takes an object with its fields
 * in any order, with an unknown field or a null execution_id, or an array of exactly four
 * elements. It rejects missing, duplicate or mistyped fields and arrays of any other length.
 */
#include <gtest/gtest.h>

#include "base/json/write.h"
#include "runtime/serve/suspended/suspended_info.h"

namespace vrel::runtime::serve::suspended {
namespace {
namespace VREL_UNITY_ID {

TEST(SuspendedInfoTest, ExecutionIdIsLeftOutWhenAbsent) {
  SuspendedInfo halted{"orders", "manual halt", "2026-03-01T10:15:00.123+00:00", std::nullopt};
  EXPECT_EQ(base::json::dump_compact(to_json(halted)),
            R"({"asset_name":"orders","reason":"manual halt",)"
            R"("suspended_at":"2026-03-01T10:15:00.123+00:00"})");
  // Setting execution_id makes the round trip also cover the optional field when it is present.
  SuspendedInfo failed = halted;
  failed.execution_id = "e1";
  EXPECT_EQ(*read_suspended_info(base::json::dump_state(to_json(failed))), failed);
}

TEST(SuspendedInfoTest, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"execution_id":null,"suspended_at":"t","reason":"r","asset_name":"a","x":1})", nullptr},
      {R"(["a","r","t",null])", nullptr},
      {R"(["a","r","t"])", "invalid length 3, expected struct SuspendedInfo with 4 elements"},
      {R"({"asset_name":"a","reason":"r"})", "missing field `suspended_at`"},
      {R"({"asset_name":"a","asset_name":"a","reason":"r","suspended_at":"t"})",
       "duplicate field `asset_name`"},
      {R"({"asset_name":1,"reason":"r","suspended_at":"t"})", "invalid type: integer `1`"},
      {"[]", "invalid length 0, expected struct SuspendedInfo with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_suspended_info(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      // Each readable case encodes the same record, whether the null execution_id comes as an
      // object field or as the fourth array element.
      EXPECT_EQ(*read, (SuspendedInfo{"a", "r", "t", std::nullopt}));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::suspended
