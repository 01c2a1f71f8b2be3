#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

TEST(Utf8Test, CountsScalarValues) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"é", 1},
      {"注文", 2},
      {"😀x", 2},
      // A lead byte without its continuation still counts; stray continuation bytes do not.
      {"a\xC3", 2},
      {"\x80\x80", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_scalar_values(text), expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
