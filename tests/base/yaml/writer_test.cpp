/*
 * Tests Writer and to_yaml on four things. A sample Table is written in field order and read back
 * through both cursor modes. Empty collections and numbers get their written forms, and texts a
 * reader would take for another type are quoted. Awkward texts must come back unchanged as a
 * value, a key and a list element. Writer failures surface from finish as errors.
 */
#include "base/yaml/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/yaml/parser.h"
#include "sample_record.h"

namespace vrel::base::yaml {
namespace {
namespace VREL_UNITY_ID {

TEST(WriterTest, WritesARecordInDeclaredOrder) {
  sample::Table t;
  // "123" alone would read as an integer, so the expected output quotes it: name: '123'.
  t.name = "123";
  t.rows = 7;
  // The tags are given b first but written a then b, because std::map keeps its keys sorted. The
  // value "true" is quoted so it does not read as a boolean.
  t.tags = {{"b", "true"}, {"a", "plain text"}};
  t.tier = sample::Tier::kBronze;
  t.owner.team = "data";
  // The empty column must come out as '' so the list keeps two elements.
  t.columns = {"id", ""};
  // A text with an inner line break is written as a |- block. The - strips the final newline,
  // which the text lacks.
  t.note = "first line\nsecond line";
  auto text = to_yaml(t);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "name: '123'\n"
            "rows: 7\n"
            "tags:\n"
            "  a: plain text\n"
            "  b: 'true'\n"
            "tier: bronze\n"
            "side: null\n"
            "owner:\n"
            "  team: data\n"
            "  paged: true\n"
            "columns:\n"
            "- id\n"
            "- ''\n"
            "retries: 3\n"
            "note: |-\n"
            "  first line\n"
            "  second line\n");

  // What is written reads back the same in both modes.
  for (Mode mode : {Mode::kTagged, Mode::kDirect}) {
    auto doc = parse_single_document(*text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    // The same written text must read back through a tagged cursor and a direct cursor alike.
    Cursor c = mode == Mode::kTagged ? Cursor::tagged(doc->root()) : Cursor::direct(doc->root());
    sample::Table back;
    auto read = read_yaml(c, back);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(back.name, t.name);
    EXPECT_EQ(back.rows, t.rows);
    EXPECT_EQ(back.tags, t.tags);
    EXPECT_EQ(back.tier, t.tier);
    EXPECT_EQ(back.side, t.side);
    EXPECT_EQ(back.columns, t.columns);
    EXPECT_EQ(back.note, t.note);
  }
}

TEST(WriterTest, EmptyCollectionsAndScalars) {
  // The inner block ends the mapping guard before finish is called.
  Writer w;
  {
    auto map = w.mapping();
    w.field("env", std::map<std::string, std::string>{});
    w.field("args", std::vector<std::string>{});
    w.field("neg", int64_t{-5});
    // 2.0 keeps its ".0" so it reads back as a float, and negative infinity is written as -.inf.
    w.field("real", 2.0);
    w.field("inf", -std::numeric_limits<double>::infinity());
    // An empty optional is written as null.
    w.field("absent", std::optional<std::string>());
  }
  auto text = w.finish();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "env: {}\nargs: []\nneg: -5\nreal: 2.0\ninf: -.inf\nabsent: null\n");
}

TEST(WriterTest, QuotesTextsThatWouldReadAsAnotherType) {
  struct Case {
    std::string text;
    std::string written;  // as a mapping value
  };
  // Quoting is needed only when the plain text would read back as something else. "it's" stays
  // plain because its quote is not at the start. "'quoted'" gets single quotes with each inner
  // quote doubled.
  const Case cases[] = {
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"True", "'True'"},
      {"123", "'123'"},
      {"-1.5", "'-1.5'"},
      {"0x1F", "'0x1F'"},
      {".inf", "'.inf'"},
      {"1e3", "'1e3'"},
      // Texts older YAML readers take for booleans, numbers or dates.
      {"yes", "'yes'"},
      {"off", "'off'"},
      {"1_000", "'1_000'"},
      {"2024-01-01", "'2024-01-01'"},
      {"1:30", "'1:30'"},
      // Durations and other ordinary texts stay plain.
      {"1d", "1d"},
      {"1h 30m", "1h 30m"},
      {"0.5s", "0.5s"},
      {"plain", "plain"},
      {"my_project", "my_project"},
      {"with space", "with space"},
      {"v1.2", "v1.2"},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"#c", "'#c'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {" lead", "' lead'"},
      {"héllo ✓", "héllo ✓"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A one-entry map makes each text a mapping value, which gives the "k: " prefix in the
    // expected output.
    auto text = to_yaml(std::map<std::string, std::string>{{"k", c.text}});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "k: " + c.written + "\n");
  }
}

TEST(WriterTest, EveryTextReadsBackUnchanged) {
  // The texts cover leading and trailing spaces, line breaks, tabs and CR, YAML indicator
  // characters, document markers and a 601-character text (300 + 1 + 300).
  const std::string texts[] = {
      "",
      "~",
      "null",
      "false",
      "42",
      "-0",
      "0o17",
      ".nan",
      "yes",
      "a: b",
      "- x",
      "#c",
      "x #y",
      "'q'",
      "\"dq\"",
      " lead",
      "trail ",
      "multi\nline",
      "multi\nline\n",
      "multi\n\n",
      "\n",
      "\nlead",
      "  indented\nx",
      "x\n  indented",
      "tab\there",
      "cr\r\nlf",
      "trailing \nspace",
      "é\n✓",
      "back\\slash",
      "{braces}",
      "[list]",
      "*star",
      "&amp",
      "!bang",
      "%pct",
      "@at",
      "`tick`",
      std::string(300, 'x') + " " + std::string(300, 'y'),
      "--- doc",
      "...",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Writer w;
    {
      auto map = w.mapping();
      w.field("value", t);
      // The same text is also used as a key, whose value is "as key".
      w.field(t, "as key");
      w.field("list", std::vector<std::string>{t, t});
    }
    auto text = w.finish();
    ASSERT_TRUE(text.ok()) << text.error();
    SCOPED_TRACE(*text);
    auto doc = parse_single_document(*text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    Node root = doc->root();
    // Exactly three entries must come back; a key or value that spilled into the mapping would
    // change the count.
    ASSERT_EQ(root.size(), 3u);
    // The kind must be string, so for example "42" must not read back as an integer.
    EXPECT_EQ(root.value_at(0).kind(), NodeKind::kString);
    EXPECT_EQ(root.value_at(0).text(), t);
    EXPECT_EQ(root.key_at(1).kind(), NodeKind::kString);
    EXPECT_EQ(root.key_at(1).text(), t);
    ASSERT_EQ(root.value_at(2).size(), 2u);
    EXPECT_EQ(root.value_at(2).element(1).text(), t);
  }
}

TEST(WriterTest, ReportsEmitterFailures) {
  {
    Writer w;
    // The mapping is opened and given a key with no value, and it is never closed; finish must
    // still return an error instead of a text.
    w.begin_mapping();
    w.string("only a key");
    auto text = w.finish();
    EXPECT_FALSE(text.ok());
  }
  {
    Writer w;
    // The byte 0xFF never occurs in UTF-8, so finish fails with the message checked below.
    w.string("bad \xff text");
    auto text = w.finish();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string(), "a text to write is not valid UTF-8");
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::yaml
