/*
 * Checks the text that describe gives for a parsed value, naming its kind and, for scalars, its
 * content. Each case is fed in as the value of a one-key mapping and parsed, and the cases follow
 * the YAML core schema: only the listed spellings of null and booleans count, integers take an
 * optional sign or a 0x or 0o prefix, and floats include .inf and .NaN. Everything else, quoted
 * scalars included, is described as a string.
 */
#include "base/yaml/scalar.h"

#include <gtest/gtest.h>

#include <string>

#include "base/yaml/parser.h"

namespace vrel::base::yaml {
namespace {
namespace VREL_UNITY_ID {

// Putting the text after "v: " makes the parser see a one-key mapping. A parse failure comes back
// as its message, so the comparison shows it instead of stopping the test.
std::string found(std::string_view value_text) {
  std::string text = "v: ";
  text += value_text;
  auto doc = parse_single_document(text);
  if (!doc.ok()) return doc.error().to_string();
  return describe(doc->root().find("v"));
}

TEST(ScalarTest, DescribesFoundValuesByTheCoreSchema) {
  struct Case {
    std::string value;
    std::string found;
  };
  // Borderline cases: "0o18" stays a string because 8 is not an octal digit, and "-0x10" does too
  // because a prefixed integer takes no sign. "0x1FFFFFFFFFFFFFFFF" needs more than 64 bits and
  // also stays a string, while "1e999" overflows to inf.
  const Case cases[] = {
      {"", "unit value"},
      {"~", "unit value"},
      {"null", "unit value"},
      {"Null", "unit value"},
      {"NULL", "unit value"},
      {"nULL", "string \"nULL\""},
      {"true", "boolean `true`"},
      {"True", "boolean `true`"},
      {"FALSE", "boolean `false`"},
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"1", "integer `1`"},
      {"+7", "integer `7`"},
      {"-0", "integer `0`"},
      {"-12", "integer `-12`"},
      {"0x10", "integer `16`"},
      {"0xfF", "integer `255`"},
      {"0o17", "integer `15`"},
      {"0o18", "string \"0o18\""},
      {"-0x10", "string \"-0x10\""},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"0x1FFFFFFFFFFFFFFFF", "string \"0x1FFFFFFFFFFFFFFFF\""},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1.", "floating point `1.0`"},
      {".5", "floating point `0.5`"},
      {"-2.25e1", "floating point `-22.5`"},
      {"1e3", "floating point `1000.0`"},
      {"1e999", "floating point `inf`"},
      {".inf", "floating point `inf`"},
      {"-.Inf", "floating point `-inf`"},
      {".NaN", "floating point `NaN`"},
      {"1_000", "string \"1_000\""},
      {"1.2.3", "string \"1.2.3\""},
      {"'1'", "string \"1\""},
      {"\"true\"", "string \"true\""},
      {"''", "string \"\""},
      {"\"a\\\"b\\\\c\\n\\t\\u0001\"", "string \"a\\\"b\\\\c\\n\\t\\u{1}\""},
      {"héllo", "string \"héllo\""},
      {"[1]", "sequence"},
      {"{a: 1}", "map"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input text, since every case shares one assertion.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(found(c.value), c.found);
  }
}

// A text with no document at all is described as "Option value". This differs from "v: " with
// nothing after it, which gives "unit value".
TEST(ScalarTest, DescribesAnEmptyTextAsOptionValue) {
  DocumentStream stream("");
  auto doc = stream.next();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(describe((*doc)->root()), "Option value");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::yaml
