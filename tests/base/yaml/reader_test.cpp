/*
 * Tests read_yaml, which fills a C++ value from a parsed YAML node through a Cursor in one of two
 * modes, using the sample Table and Check records. Tagged mode goes by YAML's own scalar types and
 * locates only document-level failures. Direct mode reads plain scalars for string fields as text
 * and wraps each failure in its key path and "at line L column C". outcome parses the first
 * document only and reduces the read to "ok" or the exact error text, which each case compares.
 */
#include "base/yaml/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/yaml/parser.h"
#include "sample_record.h"

namespace vrel::base::yaml {
namespace {
namespace VREL_UNITY_ID {

using sample::Check;
using sample::Table;

// Short names keep the case tables on one line each.
constexpr Mode kTagged = Mode::kTagged;
constexpr Mode kDirect = Mode::kDirect;

// Builds the cursor for the mode from the same root, so a case runs in either mode unchanged.
Cursor cursor(Mode mode, Node root) {
  return mode == kTagged ? Cursor::tagged(root) : Cursor::direct(root);
}

// Reads the first document of `text` as T: "ok" or the error's display text.
template <class T>
std::string outcome(Mode mode, std::string_view text, T* out = nullptr) {
  // Only the first document is parsed, so a trailing `---` never matters. A syntax error gets a
  // "syntax: " prefix that no case expects, so it shows up as a mismatch.
  DocumentStream stream(text);
  auto doc = stream.next();
  if (!doc.ok()) return "syntax: " + doc.error().to_string();
  // Starts from a value-initialised T, so fields the text leaves out keep the record's defaults.
  T value{};
  auto read = read_yaml(cursor(mode, (*doc)->root()), value);
  if (!read.ok()) return read.error().to_string();
  // The caller's value is written only on success and is left untouched when the read fails.
  if (out) *out = std::move(value);
  return "ok";
}

// One read of a Table: the mode, the YAML text, and "ok" or the exact error text.
struct Case {
  Mode mode;
  std::string text;
  std::string expected;
};

// Every case reads a Table; the trace names the mode, because the same text can pass in one mode
// and fail in the other.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE((c.mode == kTagged ? "tagged: " : "direct: ") + c.text);
    EXPECT_EQ(outcome<Table>(c.mode, c.text), c.expected);
  }
}

// owner is a required field, so cases aimed at other fields append this to avoid a "missing field
// `owner`" error.
const std::string kOwner = "owner: {team: data}\n";

// Both modes must give the same record. Integers accept hex, so 0x10 gives 16, and the full u32
// range up to 4294967295. Unknown keys are skipped whatever their shape, even when repeated.
TEST(RecordReaderTest, ReadsEveryFieldShape) {
  const std::string text =
      "name: orders\nrows: 0x10\ntags: {b: x, a: y, b: z}\ntier: silver\nside: right\n"
      "owner:\n  team: data\n  paged: false\ncolumns: [id, at]\nretries: 4294967295\n"
      "note: hi\nunknown: [1, {2: 3}]\nunknown: again\n";
  for (Mode mode : {kTagged, kDirect}) {
    Table t;
    ASSERT_EQ(outcome(mode, text, &t), "ok");
    EXPECT_EQ(t.name, "orders");
    EXPECT_EQ(t.rows, 16u);
    // A repeated map key keeps its last value.
    EXPECT_EQ(t.tags, (std::map<std::string, std::string>{{"a", "y"}, {"b", "z"}}));
    EXPECT_EQ(t.tier, sample::Tier::kSilver);
    EXPECT_EQ(t.side, sample::Side::kRight);
    EXPECT_EQ(t.owner.team, "data");
    EXPECT_FALSE(t.owner.paged);
    EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "at"}));
    EXPECT_EQ(t.retries, 4294967295u);
    EXPECT_EQ(t.note, "hi");
  }
  // With only the required keys, rows and side stay empty, tags is empty, tier is kGold, paged is
  // true and retries is 3.
  Table defaults;
  ASSERT_EQ(outcome(kTagged, "name: x\n" + kOwner, &defaults), "ok");
  EXPECT_FALSE(defaults.rows);
  EXPECT_TRUE(defaults.tags.empty());
  EXPECT_EQ(defaults.tier, sample::Tier::kGold);
  EXPECT_FALSE(defaults.side);
  EXPECT_TRUE(defaults.owner.paged);
  EXPECT_EQ(defaults.retries, 3u);
}

// A plain scalar keeps its resolved YAML type. So `1`, `true`, `~`, an empty value, `1.5`, a
// sequence and a map are all refused for a string field, while '1' and `!!str 1` pass. A boolean
// takes only a boolean, so 'true' and `yes` are strings. An empty string for note fails with
// "value was empty". An enum field refuses an integer with "expected string or map".
TEST(RecordReaderTest, TaggedModeTakesOnlyYamlStringsAndCarriesNoPosition) {
  run_cases({
      {kTagged, "name: 1\n" + kOwner, "invalid type: integer `1`, expected a string"},
      {kTagged, "name: true\n" + kOwner, "invalid type: boolean `true`, expected a string"},
      {kTagged, "name: ~\n" + kOwner, "invalid type: unit value, expected a string"},
      {kTagged, "name:\n" + kOwner, "invalid type: unit value, expected a string"},
      {kTagged, "name: 1.5\n" + kOwner, "invalid type: floating point `1.5`, expected a string"},
      {kTagged, "name: [a]\n" + kOwner, "invalid type: sequence, expected a string"},
      {kTagged, "name: {a: b}\n" + kOwner, "invalid type: map, expected a string"},
      {kTagged, "name: '1'\n" + kOwner, "ok"},
      {kTagged, "name: !!str 1\n" + kOwner, "ok"},
      {kTagged, "name: x\ntags: {a: 1}\n" + kOwner, "invalid type: integer `1`, expected a string"},
      {kTagged, "name: x\ntags: {1: a}\n" + kOwner, "invalid type: integer `1`, expected a string"},
      {kTagged, "name: x\ncolumns: [a, 2]\n" + kOwner,
       "invalid type: integer `2`, expected a string"},
      {kTagged, "name: x\nowner: {team: data, paged: 'true'}\n",
       "invalid type: string \"true\", expected a boolean"},
      {kTagged, "name: x\nowner: {team: data, paged: yes}\n",
       "invalid type: string \"yes\", expected a boolean"},
      {kTagged, "name: x\nowner: data\n", "invalid type: string \"data\", expected struct Owner"},
      {kTagged, "name: x\nowner: {}\n", "missing field `team`"},
      {kTagged, "name: x\nnote: ''\n" + kOwner, "value was empty"},
      {kTagged, "name: x\ntier: 1\n" + kOwner, "invalid type: integer `1`, expected string or map"},
  });
}

// `~`, `null` and an empty value mean absent only for optional fields such as rows, side and note.
// For a map, sequence, record, boolean, u32 or enum field, null is a "unit value" type error. In
// direct mode the same errors carry the key path and the position of the value.
TEST(RecordReaderTest, NullIsAbsentOnlyForOptionalKeys) {
  run_cases({
      {kTagged, "name: x\nrows: ~\nside: null\nnote:\n" + kOwner, "ok"},
      {kDirect, "name: x\nrows: ~\nside: null\nnote:\n" + kOwner, "ok"},
      {kTagged, "name: x\ntags: ~\n" + kOwner, "invalid type: unit value, expected a map"},
      {kTagged, "name: x\ntags:\n" + kOwner, "invalid type: unit value, expected a map"},
      {kTagged, "name: x\ncolumns: ~\n" + kOwner, "invalid type: unit value, expected a sequence"},
      {kTagged, "name: x\nowner: ~\n", "invalid type: unit value, expected struct Owner"},
      {kTagged, "name: x\nowner: {team: a, paged: ~}\n",
       "invalid type: unit value, expected a boolean"},
      {kTagged, "name: x\nretries: ~\n" + kOwner, "invalid type: unit value, expected u32"},
      {kTagged, "name: x\ntier: ~\n" + kOwner, "invalid type: unit value, expected string or map"},
      // Direct mode: an empty value is an empty mapping or sequence, `~` is still null.
      {kDirect, "name: x\ntags:\ncolumns:\n" + kOwner, "ok"},
      {kDirect, "name: x\ntags: ~\n" + kOwner,
       "tags: invalid type: unit value, expected a map at line 2 column 7"},
      {kDirect, "name: x\nowner:\n", "owner: missing field `team` at line 2 column 7"},
      {kDirect, "name: x\nowner: ~\n",
       "owner: invalid type: unit value, expected struct Owner at line 2 column 8"},
  });
}

// u64 takes values up to 18446744073709551615. A negative number is an "invalid value", while
// strings and floats, even '5' and 1.0, are an "invalid type". 4294967296 is one past the u32
// maximum. In direct mode a quoted "5" is still refused for a u64.
TEST(RecordReaderTest, IntegersAreCheckedForRange) {
  run_cases({
      {kTagged, "name: x\nrows: 18446744073709551615\n" + kOwner, "ok"},
      {kTagged, "name: x\nrows: -1\n" + kOwner, "invalid value: integer `-1`, expected u64"},
      {kTagged, "name: x\nrows: '5'\n" + kOwner, "invalid type: string \"5\", expected u64"},
      {kTagged, "name: x\nrows: 1.0\n" + kOwner,
       "invalid type: floating point `1.0`, expected u64"},
      {kTagged, "name: x\nretries: 4294967296\n" + kOwner,
       "invalid value: integer `4294967296`, expected u32"},
      {kDirect, "name: x\nretries: 4294967296\n" + kOwner,
       "retries: invalid value: integer `4294967296`, expected u32 at line 2 column 10"},
      {kDirect, "name: x\nrows: \"5\"\n" + kOwner,
       "rows: invalid type: string \"5\", expected u64 at line 2 column 7"},
  });
}

// Keys are handled in file order, so a value that fails to read beats any missing field. A known
// key that repeats fails as a duplicate as soon as it is met, before its value is read. Missing
// fields are reported only after every key has passed, in declaration order: name before owner.
// Key matching is case-sensitive, so Name is an unknown key, and unknown keys may repeat.
TEST(RecordReaderTest, ReportsKeysInFileOrderThenMissingKeysInDeclarationOrder) {
  run_cases({
      {kTagged, "{}", "missing field `name`"},
      {kTagged, "name: x\n", "missing field `owner`"},
      {kTagged, "owner: {}\n", "missing field `team`"},
      // A value that cannot be read wins over a missing key, whatever the declaration order.
      {kTagged, "rows: x\n", "invalid type: string \"x\", expected u64"},
      {kTagged, "tags: {a: 1}\nname: 2\n", "invalid type: integer `1`, expected a string"},
      {kTagged, "name: a\nname: b\n" + kOwner, "duplicate field `name`"},
      // The second occurrence fails before its value is read...
      {kTagged, "name: a\nname: 1\n" + kOwner, "duplicate field `name`"},
      // ...and a bad first value fails before the repetition is seen.
      {kTagged, "name: 1\nname: a\n" + kOwner, "invalid type: integer `1`, expected a string"},
      {kTagged, "name: a\nrows: ~\nrows: ~\n" + kOwner, "duplicate field `rows`"},
      {kTagged, "Name: a\n" + kOwner, "missing field `name`"},
      {kTagged, "name: a\nextra: 1\nextra: 2\n" + kOwner, "ok"},
  });
}

// Enum texts match exactly, so case and trailing spaces count. The message lists every accepted
// text: "one of" for three, "`a` or `b`" for two. In direct mode, 0 is compared as the text "0".
TEST(RecordReaderTest, MatchesEnumTextsExactly) {
  run_cases({
      {kTagged, "name: x\ntier: Gold\n" + kOwner,
       "unknown variant `Gold`, expected one of `gold`, `silver`, `bronze`"},
      {kTagged, "name: x\nside: up\n" + kOwner, "unknown variant `up`, expected `left` or `right`"},
      {kTagged, "name: x\ntier: 'gold '\n" + kOwner,
       "unknown variant `gold `, expected one of `gold`, `silver`, `bronze`"},
      {kDirect, "name: x\nside: 0\n" + kOwner,
       "side: unknown variant `0`, expected `left` or `right` at line 2 column 7"},
  });
  std::array<std::string_view, 1> one = {"Command"};
  // With a single accepted text the message reads "expected `Command`".
  EXPECT_EQ(unknown_variant("command", one), "unknown variant `command`, expected `Command`");
}

// Concatenates text `times` times; zero or a negative count gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A value far too long to quote whole is quoted in part with the cut marked, in both modes: ten
// megabytes give a message of a few hundred bytes.
TEST(RecordReaderTest, LongFoundTextsAreQuotedInPart) {
  // huge is 10 MiB, 10 << 20 bytes. longer is one byte past kMaxQuotedBytes, the shortest text
  // that gets cut. part is what the message keeps, with "..." after the closing quote or backtick.
  const std::string huge(10 << 20, 'a');
  const std::string longer(kMaxQuotedBytes + 1, 'a');
  const std::string part(kMaxQuotedBytes, 'a');
  run_cases({
      {kTagged, "name: x\nrows: '" + huge + "'\n" + kOwner,
       "invalid type: string \"" + part + "\"..., expected u64"},
      {kTagged, "name: x\ntier: " + longer + "\n" + kOwner,
       "unknown variant `" + part + "`..., expected one of `gold`, `silver`, `bronze`"},
      {kDirect, longer, "invalid type: string \"" + part + "\"..., expected struct Table"},
      // Cut after escaping: 256 control bytes are written in 51 whole escapes, not 1.5 KB.
      {kTagged, "name: x\nrows: \"" + repeated("\\x01", 256) + "\"\n" + kOwner,
       "invalid type: string \"" + repeated("\\u{1}", 51) + "\"..., expected u64"},
  });
}

// A secret given in the wrong shape is named by its type alone; other values keep their texts.
TEST(RecordReaderTest, SecretValuesAreNamedByTypeOnly) {
  using Map = std::map<std::string, std::string>;
  // Under the keys password, token-value, client_secret and refresh_token the found value is
  // dropped and only its type is named. The same integer under user is shown. Each text is read
  // into a string map in tagged mode.
  const std::vector<std::pair<std::string, std::string>> keyed = {
      {"user: 90210", "invalid type: integer `90210`, expected a string"},
      {"password: 90210", "invalid type: integer, expected a string"},
      {"token-value: true", "invalid type: boolean, expected a string"},
      {"client_secret: 1.5", "invalid type: floating point, expected a string"},
      {"refresh_token: [x]", "invalid type: sequence, expected a string"},
  };
  for (const auto& [text, expected] : keyed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome<Map>(kTagged, text), expected);
  }
  // A whole subtree marked as secret, record fields, integers and enumerations included.
  auto redacted = [](std::string_view text) {
    // redacted() marks the whole document as secret. Each failure then names only the type, yet
    // keeps the key path and position of direct mode.
    DocumentStream stream(text);
    auto doc = stream.next();
    Table t;
    auto read = read_yaml(Cursor::direct((*doc)->root()).redacted(), t);
    return read.ok() ? std::string("ok") : read.error().to_string();
  };
  // Redaction changes messages only; a valid record still reads as "ok".
  EXPECT_EQ(redacted("name: \"s3cret\"\n" + kOwner), "ok");
  EXPECT_EQ(redacted("- s3cret"), "invalid type: sequence, expected struct Table");
  EXPECT_EQ(redacted("s3cret"), "invalid type: string, expected struct Table");
  // The integer loses its text, as does the unknown enum text, but the list of accepted variants
  // stays.
  EXPECT_EQ(redacted("name: x\nrows: -12345\n" + kOwner),
            "rows: invalid value: integer, expected u64 at line 2 column 7");
  EXPECT_EQ(redacted("name: x\ntier: s3cret\n" + kOwner),
            "tier: unknown variant, expected one of `gold`, `silver`, `bronze` at line 2 column 7");
}

// For string fields, plain scalars are taken as their text: `1`, `true` and `~` become "1", "true"
// and "~". A boolean field still refuses 1. Errors carry a dotted key path with [index] for
// sequence items, and the line and column of the failing value.
TEST(RecordReaderTest, DirectModeTakesScalarsAsTextAndLocatesFailures) {
  Table t;
  ASSERT_EQ(outcome(kDirect, "name: 1\nnote: true\nowner:\n  team: ~\n", &t), "ok");
  EXPECT_EQ(t.name, "1");
  EXPECT_EQ(t.note, "true");
  // `~` is a text like any other here; only optional keys read it as absent.
  EXPECT_EQ(t.owner.team, "~");
  // t is reused from the read above. An empty name value now gives "" rather than absent, and 0x10
  // stays text.
  ASSERT_EQ(outcome(kDirect, "name:\nowner: {team: 0x10}\n", &t), "ok");
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.owner.team, "0x10");

  // Missing-field errors at the root have no path prefix, since the root has no key.
  run_cases({
      {kDirect, "name: x\nowner:\n  team: a\n  paged: 1\n",
       "owner.paged: invalid type: integer `1`, expected a boolean at line 4 column 10"},
      {kDirect, "name: x\ncolumns: [a, [b]]\n" + kOwner,
       "columns[1]: invalid type: sequence, expected a string at line 2 column 14"},
      {kDirect, "name: x\ntags:\n  k: {a: b}\n" + kOwner,
       "tags.k: invalid type: map, expected a string at line 3 column 6"},
      {kDirect, "name: x\nnote: ''\n" + kOwner, "note: value was empty at line 2 column 7"},
      // Missing keys name the mapping, at the mapping's position (none at line 1 column 1).
      {kDirect, "rows: 1\n", "missing field `name`"},
      {kDirect, "# head\nrows: 1\n", "missing field `name` at line 2 column 1"},
      {kDirect, "name: x\nowner:\n  paged: true\n",
       "owner: missing field `team` at line 3 column 3"},
      // Duplicates name the mapping, at the repeated key.
      {kDirect, "name: a\nname: b\n" + kOwner, "duplicate field `name` at line 2 column 1"},
      {kDirect, "name: a\nowner:\n  team: a\n  team: b\n",
       "owner: duplicate field `team` at line 4 column 3"},
      {kDirect, "- a\n", "invalid type: sequence, expected struct Table"},
      {kDirect, "---\n~\n", "invalid type: unit value, expected struct Table at line 2 column 1"},
      // An empty document is an empty mapping.
      {kDirect, "", "missing field `name`"},
  });
}

TEST(RecordReaderTest, LocatesOnlyDocumentLevelFailuresInTaggedMode) {
  run_cases({
      {kTagged, "hello\n", "invalid type: string \"hello\", expected struct Table"},
      {kTagged, "---\n- a\n", "invalid type: sequence, expected struct Table at line 2 column 1"},
      {kTagged, "", "invalid type: Option value, expected struct Table"},
      {kTagged, "# only comments\n",
       "invalid type: Option value, expected struct Table at line 2 column 1"},
      {kTagged, "name: x\n" + kOwner + "---\n", "ok"},  // the first document only
      {kTagged, "---\n", "invalid type: unit value, expected struct Table at line 2 column 1"},
      {kTagged, "# c\nname: x\n", "missing field `owner`"},
  });
}

// With at_root the whole document is read as one Check. Otherwise the root is read as a record
// called "struct Spec" with one required field, checks, a sequence of Checks, so that variant
// errors arise below the root. read_record declares that field through the Fields callback.
std::string check_outcome(Mode mode, std::string_view text, bool at_root = false) {
  if (at_root) return outcome<Check>(mode, text);
  std::vector<Check> checks;
  auto read = [&]() -> std::string {
    DocumentStream stream(text);
    auto doc = stream.next();
    if (!doc.ok()) return doc.error().to_string();
    auto r = cursor(mode, (*doc)->root()).read_record("struct Spec", [&](Fields& f) {
      f.required("checks", checks);
    });
    return r.ok() ? "ok" : r.error().to_string();
  };
  return read();
}

// The `type` key picks the variant wherever it stands among the keys: last, first or in the
// middle. A key the variant does not declare, such as maxAge on SQL, is ignored.
TEST(TaggedRecordTest, PicksTheVariantWhereverTheTagStands) {
  const std::string text =
      "checks:\n- name: fresh\n  maxAge: 1h\n  type: Freshness\n"
      "- {type: SQL, name: q, query: select 1, maxAge: ignored}\n"
      "- type: Command\n  run: [echo, hi]\n  name: c\n";
  for (Mode mode : {kTagged, kDirect}) {
    EXPECT_EQ(check_outcome(mode, text), "ok");
  }
  // Read at the root, the SQL tag gives a sample::Sql alternative carrying its query.
  Check check;
  ASSERT_EQ(outcome(kTagged, "name: n\ntype: SQL\nquery: q\n", &check), "ok");
  ASSERT_TRUE(std::holds_alternative<sample::Sql>(check));
  EXPECT_EQ(std::get<sample::Sql>(check).query, "q");
}

// The tag must be present, appear once, and be a string matching a variant exactly; a sequence or
// integer is refused as a "variant identifier". Inside the checks sequence, tagged mode gives no
// position. Direct mode gives paths such as checks[0].type, placed at the tag's value, or at the
// item mapping when a field is missing.
TEST(TaggedRecordTest, ReportsTagFailures) {
  struct TagCase {
    Mode mode;
    std::string text;
    bool at_root;
    std::string expected;
  };
  const TagCase cases[] = {
      // Inside a tagged document: no position.
      {kTagged, "checks:\n- type: sql\n  name: a\n", false,
       "unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command`"},
      {kTagged, "checks:\n- name: a\n", false, "missing field `type`"},
      {kTagged, "checks:\n- {type: SQL, type: SQL}\n", false, "duplicate field `type`"},
      {kTagged, "checks:\n- type: [SQL]\n", false,
       "invalid type: sequence, expected variant identifier"},
      {kTagged, "checks:\n- type: 1\n", false,
       "invalid type: integer `1`, expected variant identifier"},
      {kTagged, "checks:\n- SQL\n", false,
       "invalid type: string \"SQL\", expected internally tagged enum Check"},
      {kTagged, "checks:\n- {type: SQL, name: a}\n", false, "missing field `query`"},
      {kTagged, "checks:\n- {type: Freshness}\n", false, "missing field `name`"},
      {kTagged, "checks:\n- {type: SQL, name: a, query: q, name: b}\n", false,
       "duplicate field `name`"},
      {kTagged, "checks: {}\n", false, "invalid type: map, expected a sequence"},
      // The same inside a document read directly: path and position.
      {kDirect, "checks:\n- type: sql\n  name: a\n", false,
       "checks[0].type: unknown variant `sql`, expected one of `Freshness`, `SQL`, `Command` at "
       "line 2 column 9"},
      {kDirect, "checks:\n- name: a\n", false,
       "checks[0]: missing field `type` at line 2 column 3"},
      {kDirect, "checks:\n- type: SQL\n  name: a\n", false,
       "checks[0]: missing field `query` at line 2 column 3"},
      {kDirect, "checks:\n- type: Command\n  name: a\n  run: [x, [y]]\n", false,
       "checks[0].run[1]: invalid type: sequence, expected a string at line 4 column 12"},
      // At the top of a tagged document the tag's own failures are located.
      {kTagged, "name: a\ntype: Nope\n", true,
       "type: unknown variant `Nope`, expected one of `Freshness`, `SQL`, `Command` at line 2 "
       "column 7"},
      {kTagged, "type: [a]\n", true,
       "type: invalid type: sequence, expected variant identifier at line 1 column 7"},
      {kTagged, "name: a\n", true, "missing field `type`"},
      {kTagged, "---\nname: a\n", true, "missing field `type` at line 2 column 1"},
      {kTagged, "---\ntype: SQL\ntype: SQL\n", true, "duplicate field `type` at line 2 column 1"},
      {kTagged, "", true, "invalid type: Option value, expected internally tagged enum Check"},
      {kTagged, "---\n", true,
       "invalid type: unit value, expected internally tagged enum Check at line 2 column 1"},
      {kTagged, "---\n12\n", true,
       "invalid type: integer `12`, expected internally tagged enum Check at line 2 column 1"},
      // ...but the variant's fields are not.
      {kTagged, "type: SQL\nname: a\n", true, "missing field `query`"},
      {kTagged, "type: SQL\nname: 1\nquery: q\n", true,
       "invalid type: integer `1`, expected a string"},
  };
  // Each case carries its own mode and at_root, so one loop covers both sequence items and
  // document roots.
  for (const TagCase& c : cases) {
    SCOPED_TRACE((c.mode == kTagged ? "tagged: " : "direct: ") + c.text);
    EXPECT_EQ(check_outcome(c.mode, c.text, c.at_root), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::yaml
