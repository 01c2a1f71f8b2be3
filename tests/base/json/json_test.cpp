/*
 * Exercises the JSON layer end to end: writing values in the state and compact forms, finding and
 * escaping invalid UTF-8, parsing text with faults placed by line and column, reading typed
 * records, and comparing values by kind as well as value. Each type is described to the reader by
 * a constexpr json_record, json_enum or json_tagged function taking Tag<T>, found by lookup in the
 * type's namespace. The reader accepts a record either as an object keyed by field name or as an
 * array of values in declaration order. The tests share no state.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/document.h"
#include "base/json/equal.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vrel::base::json {
namespace {
namespace VREL_UNITY_ID {

using nlohmann::json;
using nlohmann::ordered_json;

// Records shaped like the ones the stores read back.
struct Job {
  std::string job_id;
  std::optional<std::string> statement_type;
  // Holds arbitrary JSON under each key, so the reader keeps each number's kind and, for a
  // repeated key, its last value.
  std::map<std::string, json> details;
};
// The order of the fields here is the order the array form follows: ["j2", null, {}] fills job_id,
// statement_type and details in turn.
constexpr auto json_record(Tag<Job>) {
  return record<Job>("struct Job", field("job_id", &Job::job_id),
                     field("statement_type", &Job::statement_type),
                     field("details", &Job::details));
}

struct Lock {
  std::string holder;
  std::uint32_t ttl = 0;
  std::uint64_t acquired = 0;
  std::vector<std::string> tags;
  bool strict = false;
};
constexpr auto json_record(Tag<Lock>) {
  // Fields marked defaulted may be missing from an object or left off the end of an array, while
  // plain fields are required, so the five-field array form takes three to five values.
  return record<Lock>("struct Lock", field("holder", &Lock::holder), field("ttl", &Lock::ttl),
                      field("acquired", &Lock::acquired), defaulted("tags", &Lock::tags),
                      defaulted("strict", &Lock::strict));
}

// Ready has no json_record, and the tagged form selects it by its tag alone.
struct Ready {};
struct Drifted {
  std::string reason;
};
constexpr auto json_record(Tag<Drifted>) {
  // The description string is the one quoted in faults, for example "expected struct variant
  // Status::Drifted with 1 element".
  return record<Drifted>("struct variant Status::Drifted", field("reason", &Drifted::reason));
}
using Status = std::variant<Ready, Drifted>;

enum class Color { kRed, kGreen, kBlue };
constexpr auto json_enum(Tag<Color>) {
  // Names are matched exactly, and an unknown one yields a fault listing all three.
  return enumeration<Color>(
      "enum Color", {{"red", Color::kRed}, {"green", Color::kGreen}, {"blue", Color::kBlue}});
}

struct Check {
  std::string name;
  Status status;
  std::optional<Color> color;
  std::optional<double> weight;
};
// An alias of std::variant is found through the namespaces of its alternatives.
constexpr auto json_tagged(Tag<Status>) {
  // In the object form the tag sits under "state" beside the variant's own fields. In the array
  // form it comes first and the variant's fields follow, as in ["drifted", "late"].
  return tagged<Status>("internally tagged enum Status", "state", variant<Ready>("ready"),
                        variant<Drifted>("drifted"));
}

constexpr auto json_record(Tag<Check>) {
  // Each field's type brings its own description: status uses the tagged one, color the enum one,
  // and the optional fields also accept null.
  return record<Check>("struct Check", field("name", &Check::name), field("status", &Check::status),
                       field("color", &Check::color), field("weight", &Check::weight));
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  // Returning a marker on success turns an unexpected success into a plain string mismatch in the
  // assertion, rather than a call to error() on an ok result.
  return r.ok() ? std::string("<no error>") : r.error().to_string();
}

TEST(JsonWriteTest, StateFormIsTwoSpaceIndentedWithoutFinalNewline) {
  // The state form keeps ordered_json's insertion order, indents by two spaces and ends without a
  // newline.
  ordered_json record = {{"b", 1}, {"a", json::array()}, {"c", {{"z", true}}}};
  EXPECT_EQ(dump_state(record),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"z\": true\n  }\n}");
  // A plain json object keeps its keys sorted, so {"b","a"} dumps a-first, while the ordered_json
  // below keeps b-first.
  json sorted = {{"b", 1}, {"a", "x"}};
  EXPECT_EQ(dump_compact(sorted), R"({"a":"x","b":1})");
  EXPECT_EQ(dump_compact(ordered_json{{"b", 1}, {"a", "x"}}), R"({"b":1,"a":"x"})");
  // Raw UTF-8 stays raw; quotes and control characters are escaped, in lower-case hex.
  EXPECT_EQ(dump_compact(json("é\"\n\x01")), "\"é\\\"\\n\\u0001\"");
}

TEST(JsonWriteTest, AppendedStringsAreEscapedAsTheDumpsEscapeThem) {
  std::string every_byte;
  // Bytes 1 through 0x7F cover every control character, the quote, the backslash and DEL.
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  for (const std::string& text : {std::string(), std::string("plain"), std::string("\0a", 2),
                                  every_byte, std::string("é ☃ \xF0\x9F\x98\x80 \"q\" \\ \x7F")}) {
    SCOPED_TRACE(text);
    // The leading "<" checks that append_string appends to existing text and does not replace it.
    std::string out = "<";
    append_string(out, text);
    EXPECT_EQ(out, "<" + dump_compact(json(text)));
  }
}

TEST(JsonWriteTest, InvalidUtf8IsReplacedUnlessCheckedFirst) {
  json bad = {{"k", std::string("a\xff")}};
  // Writing never fails on bad bytes: 0xFF becomes U+FFFD, and check_strings_utf8 is the step that
  // reports the first bad byte's index, here 1 in "a\xff".
  EXPECT_EQ(dump_compact(bad), "{\"k\":\"a\xEF\xBF\xBD\"}");
  auto checked = check_strings_utf8(bad);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().to_string(), "invalid UTF-8 byte at index 1: 0xFF");
  struct Case {
    std::string text;
    std::optional<std::size_t> bad_at;
  };
  // find_invalid_utf8 returns the index where the first invalid sequence starts, or nothing. In
  // the word-skipping case, 8 ASCII bytes plus a two-byte character plus 8 more put the 0xFF at
  // index 18.
  for (const Case& c : std::vector<Case>{{"plain", {}},
                                         {"\xC3\xA9\xF0\x9F\x98\x80", {}},
                                         {"\xC0\xAF", 0},          // overlong
                                         {"ab\xED\xA0\x80", 2},    // surrogate
                                         {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
                                         {"x\xE2\x82", 1},         // cut short
                                         // ASCII runs are skipped a word at a time.
                                         {"0123456789\xFF", 10},
                                         {"01234567\xC3\xA9"
                                          "abcdefgh\xFF",
                                          18},
                                         {"0123456789abcdef\xC3\xA9", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_invalid_utf8(c.text), c.bad_at);
  }
}

TEST(JsonReadTest, SyntaxFaultsArePlaced) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the character where the fault showed, or are 0 at the start
  // of a line: "{\"a\" 1}" fails at column 6, the 1 standing where the colon belongs. For 200
  // brackets the limit trips at the 129th.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"tru", "expected ident at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_value(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(JsonReadTest, GenericValuesKeepNumberKindsAndTheLastOfARepeatedKey) {
  // Non-negative integers read as unsigned and negative ones as signed. 18446744073709551616 is
  // one past the u64 range, so it becomes a float.
  auto v =
      parse_value(R"( {"u": 1, "i": -1, "f": 1.0, "big": 18446744073709551616, "k": 1, "k": 2} )");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_TRUE(v->at("u").is_number_unsigned());
  EXPECT_TRUE(v->at("i").is_number_integer() && !v->at("i").is_number_unsigned());
  EXPECT_TRUE(v->at("f").is_number_float());
  EXPECT_TRUE(v->at("big").is_number_float());
  EXPECT_EQ(v->at("k"), 2);
  // The ordered parse keeps a repeated key at its first position but with its last value, so z
  // stays first and holds 3.
  auto ordered = parse_ordered_value(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(dump_compact(*ordered), R"({"z":3,"a":2})");
}

TEST(JsonReadTest, ReadsRecordsFromObjectsAndArrays) {
  // The unknown field "extra" is skipped whatever its shape, and within details the repeated "n"
  // keeps its last value, 2.
  auto job = read_text<Job>(R"({"extra": [1, {"x": null}], "details": {"n": 1, "f": 1.5, "n": 2},
                                "job_id": "j1"})");
  ASSERT_TRUE(job.ok()) << job.error().to_string();
  EXPECT_EQ(job->job_id, "j1");
  EXPECT_FALSE(job->statement_type.has_value());
  EXPECT_EQ(job->details.at("n"), 2);
  EXPECT_TRUE(job->details.at("f").is_number_float());

  // In the array form, null fills the optional statement_type and {} fills details.
  auto listed = read_text<Job>(R"(["j2", null, {}])");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->job_id, "j2");

  auto lock = read_text<Lock>(R"({"holder": "h", "ttl": 30, "acquired": 1700000000})");
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_EQ(lock->ttl, 30u);
  EXPECT_TRUE(lock->tags.empty());
  auto short_lock = read_text<Lock>(R"(["h", 30, 5])");  // defaulted fields may be left off
  ASSERT_TRUE(short_lock.ok()) << short_lock.error().to_string();
  EXPECT_EQ(short_lock->acquired, 5u);

  // Under the chosen variant, fields it does not have ("reason" for ready) are ignored, and the
  // tag may follow them. The integer 2 is accepted for optional<double>.
  auto check = read_text<Check>(
      R"({"name": "c", "status": {"reason": "ignored", "state": "ready"}, "color": "blue",
          "weight": 2})");
  ASSERT_TRUE(check.ok()) << check.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Ready>(check->status));
  EXPECT_EQ(check->color, Color::kBlue);
  EXPECT_EQ(check->weight, 2.0);
  auto drifted = read_text<Check>(R"(["c", ["drifted", "late"], null, null])");
  ASSERT_TRUE(drifted.ok()) << drifted.error().to_string();
  EXPECT_EQ(std::get<Drifted>(drifted->status).reason, "late");
}

TEST(JsonReadTest, RecordFaultsNameTheFieldAndThePlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A fault is placed at the last character of the token that caused it: the closing brace for a
  // missing field, the end of the repeated key, or the end of the bad value. 4294967296 is 2^32,
  // one past u32, and a float such as 1.0 is refused by kind, never converted.
  const std::vector<Case> lock_cases = {
      {R"({"holder":"h","ttl":1})", "missing field `acquired` at line 1 column 22"},
      {R"({"holder":"h","holder":"i"})", "duplicate field `holder` at line 1 column 22"},
      {R"({"ttl":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 10"},
      {R"({"ttl":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"ttl":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"ttl":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"acquired":1e20})",
       "invalid type: floating point `1e20`, expected u64 at line 1 column 16"},
      {R"({"holder":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"holder":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"({"holder":"h","ttl":1,"acquired":2,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 42"},
      {R"({"holder":"h","ttl":1,"acquired":2,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {R"(["h"])", "invalid length 1, expected struct Lock with 5 elements at line 1 column 5"},
      {R"(["h",1,2,[],true,"x"])", "trailing characters at line 1 column 18"},
      {"\"a\\tb\"", "invalid type: string \"a\\tb\", expected struct Lock at line 1 column 6"},
      {"\n  5", "invalid type: integer `5`, expected struct Lock at line 2 column 3"},
  };
  for (const Case& c : lock_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Lock>(c.text), c.error);
  }
  // Variant names match exactly, so "Ready" is refused. A bare string is not a tagged object, and
  // in the array form the length counts only the variant's own fields after the tag, here 0 of 1.
  const std::vector<Case> check_cases = {
      {R"({"name":"c","status":{"state":"Ready"}})",
       "unknown variant `Ready`, expected `ready` or `drifted` at line 1 column 37"},
      {R"({"name":"c","status":{"state":"drifted"}})",
       "missing field `reason` at line 1 column 40"},
      {R"({"name":"c","status":{}})", "missing field `state` at line 1 column 23"},
      {R"({"name":"c","status":{"state":"ready","state":"ready"}})",
       "duplicate field `state` at line 1 column 45"},
      {R"({"name":"c","status":"ready"})",
       "invalid type: string \"ready\", expected internally tagged enum Status at line 1 column "
       "28"},
      {R"({"name":"c","status":["drifted"]})",
       "invalid length 0, expected struct variant Status::Drifted with 1 element at line 1 column "
       "32"},
      {R"({"name":"c","status":{"state":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 31"},
      {R"({"name":"c","status":{"state":"ready"},"color":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 53"},
      {R"({"name":"c","status":{"state":"ready"},"weight":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 51"},
  };
  for (const Case& c : check_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Check>(c.text), c.error);
  }
}

// A value far too long to quote whole is quoted in part with the cut marked (ten megabytes give
// a message of a few hundred bytes); a value within the bound is quoted whole.
TEST(JsonReadTest, LongFoundTextsAreQuotedInPart) {
  const std::string huge(10 << 20, 'a');
  const std::string part(kMaxQuotedBytes, 'a');
  // `{"ttl":"` is 8 characters, so the closing quote of the value falls at column size + 9.
  const std::string column = std::to_string(huge.size() + 9);
  EXPECT_EQ(error_of<Lock>(R"({"ttl":")" + huge + R"("})"),
            "invalid type: string \"" + part + "\"..., expected u32 at line 1 column " + column);
  const std::string longer(kMaxQuotedBytes + 1, 'a');
  // `{"name":"c","status":{"state":"` is 31 characters, so the closing quote falls at column size
  // + 32. One byte over the bound is enough to cut the quote and mark it with "...".
  EXPECT_EQ(error_of<Check>(R"({"name":"c","status":{"state":")" + longer + R"("}})"),
            "unknown variant `" + part + "`..., expected `ready` or `drifted` at line 1 column " +
                std::to_string(longer.size() + 32));
  // The bound counts the text as written, escapes included, and never splits an escape: a
  // backslash whose escape ends on the bound is quoted whole, one that would cross it is cut.
  const std::string exact = std::string(kMaxQuotedBytes - 2, 'b') + "\\\\";
  EXPECT_EQ(error_of<Lock>(R"({"ttl":")" + exact + R"("})"),
            "invalid type: string \"" + std::string(kMaxQuotedBytes - 2, 'b') +
                "\\\\\", expected u32 at line 1 column " + std::to_string(exact.size() + 9));
  // Here kMaxQuotedBytes - 1 letters and a two-character escape make kMaxQuotedBytes + 1, so the
  // escape is dropped whole and only the letters are quoted.
  const std::string across = std::string(kMaxQuotedBytes - 1, 'b') + "\\\\";
  EXPECT_EQ(error_of<Lock>(R"({"ttl":")" + across + R"("})"),
            "invalid type: string \"" + std::string(kMaxQuotedBytes - 1, 'b') +
                "\"..., expected u32 at line 1 column " + std::to_string(across.size() + 9));
}

struct Secrets {
  std::string private_key;
  std::map<std::string, std::string> tokens;
};
constexpr auto json_record(Tag<Secrets>) {
  // private_key is required and tokens may be missing, so an object or an array holding only the
  // key is complete.
  return record<Secrets>("struct Secrets", field("private_key", &Secrets::private_key),
                         defaulted("tokens", &Secrets::tokens));
}

// A secret given in the wrong shape is named by its type alone, in records and in maps alike.
TEST(JsonReadTest, SecretValuesAreNamedByTypeOnly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // For private_key and for the refresh_token entry the fault gives the value's kind without the
  // value, while an entry under any other key is quoted as usual. A sequence is placed at its
  // opening bracket, column 15.
  const std::vector<Case> cases = {
      {R"({"private_key":90210})", "invalid type: integer, expected a string at line 1 column 20"},
      {R"({"private_key":["k"]})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"private_key":"k","tokens":{"refresh_token":true}})",
       "invalid type: boolean, expected a string at line 1 column 49"},
      {R"({"private_key":"k","tokens":{"other":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 41"},
      // The record given as an array of its values: the first stands for `private_key`.
      {R"([90210])", "invalid type: integer, expected a string at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Secrets>(c.text), c.error);
  }
}

TEST(JsonReadTest, GenericValuesGiveUnplacedMessages) {
  // read_value works on an in-memory json with no source text, so its faults carry no line or
  // column.
  auto missing = read_value<Job>(json{{"job_id", "j"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing field `details`");
  // Job has three fields, so a four-element array is refused as too long.
  auto too_long = read_value<Job>(json::array({"j", nullptr, json::object(), 4}));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(), "invalid length 4, expected fewer elements in array");
  // Integers built in code are signed; a non-negative one still reads as unsigned.
  auto lock = read_value<Lock>(json{{"holder", "h"}, {"ttl", 3}, {"acquired", 4}});
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_EQ(lock->ttl, 3u);
  auto negative = read_value<Lock>(json{{"holder", "h"}, {"ttl", -3}, {"acquired", 4}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().to_string(), "invalid value: integer `-3`, expected u32");
}

TEST(JsonEqualTest, ComparesTypesAsWellAsValues) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Object key order does not matter but array order does, an absent key differs from a null one,
  // and 1 differs from 1.0 even inside nested arrays. Both json and ordered_json are checked
  // alike.
  const std::vector<Case> cases = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"null", "null", true},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"[1,2]", "[2,1]", false},
      {"[[1]]", "[[1.0]]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_value(json::parse(c.a), json::parse(c.b)), c.same);
    EXPECT_EQ(same_value(ordered_json::parse(c.a), ordered_json::parse(c.b)), c.same);
  }
  // Signed and unsigned integers compare by value, so 7 equals 7, but -1 does not equal the u64
  // maximum even though the two share a bit pattern.
  EXPECT_TRUE(same_value(json(std::int64_t{7}), json(std::uint64_t{7})));
  EXPECT_FALSE(same_value(json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615u})));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::json
