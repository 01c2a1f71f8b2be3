/*
 * Tests unicode_space_at, which returns the byte length of the Unicode white-space character
 * starting at a given offset in UTF-8 text, or 0 if none starts there. It also tests
 * trim_unicode_space, which strips such characters from both ends of a string.
 */
#include "runtime/duration/unicode_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel::runtime::duration {
namespace {
namespace VREL_UNITY_ID {

TEST(UnicodeSpaceTest, RecognisesEveryWhiteSpaceCodePointAndNothingElse) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  // Each length is the UTF-8 byte count of the expected match. The last zero cases are a lone lead
  // byte, a two-byte prefix of a three-byte sequence and an empty string, and each must still
  // yield 0.
  const std::vector<Case> cases = {
      {"\t", 1},
      {"\n", 1},
      {"\v", 1},
      {"\f", 1},
      {"\r", 1},
      {" ", 1},
      {"\u0085", 2},
      {"\u00a0", 2},
      {"\u1680", 3},
      {"\u2000", 3},
      {"\u2005", 3},
      {"\u200a", 3},
      {"\u2028", 3},
      {"\u2029", 3},
      {"\u202f", 3},
      {"\u205f", 3},
      {"\u3000", 3},
      // Neighbours that are not White_Space.
      {"\b", 0},
      {"a", 0},
      {"\u00b5", 0},
      {"\u180e", 0},
      {"\u200b", 0},
      {"\u2060", 0},
      {"\u3001", 0},
      {"\ufeff", 0},
      {"\xc2", 0},
      {"\xe2\x80", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(unicode_space_at(c.text, 0), c.length);
    // Prefixing "x" and asking at offset 1 checks that the offset is honoured, so matching does
    // not depend on being at the start of the string.
    EXPECT_EQ(unicode_space_at("x" + c.text, 1), c.length);
  }
}

TEST(UnicodeSpaceTest, TrimsBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \u3000a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u2028\u2029"), "");
  // A non-space multibyte character is kept whole, so trimming must not cut into its bytes.
  EXPECT_EQ(trim_unicode_space("\u00e9"), "\u00e9");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::duration
