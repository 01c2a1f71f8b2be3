#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vrel::base {
namespace {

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

// A message quotes a long value only in part, never splitting a character.
TEST(Utf8Test, QuotedPartEndsWithinTheBoundAtACharacter) {
  const std::size_t n = kMaxQuotedBytes;
  const std::string fits(n, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"short", "abc", 3},
      {"exactly the bound", fits, n},
      {"one byte over", fits + "b", n},
      {"two-byte character across the bound", std::string(n - 1, 'a') + "é", n - 1},
      {"three-byte character across the bound", std::string(n - 2, 'a') + "注", n - 2},
      {"four-byte character across the bound", std::string(n - 1, 'a') + "😀", n - 1},
      {"four-byte character ending at the bound", std::string(n - 4, 'a') + "😀x", n},
      {"ten megabytes", std::string(10 << 20, 'x'), n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view part = quoted_part(c.text);
    EXPECT_EQ(part, std::string_view(c.text).substr(0, c.kept));
    EXPECT_FALSE(find_invalid_utf8(part));
  }
}

}  // namespace
}  // namespace vrel::base
