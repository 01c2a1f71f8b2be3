// The dbt `--select` reading of a selector's surface form.
#include "runtime/select/selector/selector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrel::runtime::select::selector {
namespace {
namespace VREL_UNITY_ID {

// A name comes back only for a plain model selector. + markers are stripped and a comma list
// passes whole, while a tag:, path: or label: prefix, or a lone +, gives no name.
TEST(ExtractModelNameTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"+orders+", "orders"},
      {"2+orders", "orders"},
      {"orders", "orders"},
      {"a,b", "a,b"},
      {"tag:nightly", {}},
      {"path:models/x", {}},
      {"+", {}},
      {"label:a+", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_model_name(c.text), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::select::selector
