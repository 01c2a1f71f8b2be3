/*
 * Tests DocumentStream, which hands out the documents of a YAML text one at a time, and
 * parse_single_document, which requires exactly one. The walk helper drains a stream into the root
 * kinds of its documents and stops at the first error. Tests then compare that error word for
 * word: syntax faults, refused aliases named by their key path, the nesting limit and bad UTF-8.
 * Other tests check that nodes keep their marks, scalar styles and key order.
 */
#include "base/yaml/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/quote.h"

namespace vrel::base::yaml {
namespace {
namespace VREL_UNITY_ID {

// Kinds of the documents of a text, in order, or the error that stopped the walk.
struct Walk {
  // Root kind of each document read before the stream ended or failed; these are kept even when an
  // error follows.
  std::vector<NodeKind> kinds;
  // Display text of the failure; stays empty when the stream ended normally.
  std::string error;
};

// next() returns a result whose success value is optional. A success with no document ends the
// walk, a success with a document appends its root kind, and a failure records its text and stops.
Walk walk(std::string_view text) {
  Walk w;
  DocumentStream stream(text);
  for (;;) {
    auto next = stream.next();
    if (!next.ok()) {
      w.error = next.error().to_string();
      return w;
    }
    if (!*next) return w;
    w.kinds.push_back((*next)->root().kind());
  }
}

// Empty text or comments alone still give one document, with an absent root; a lone `---` gives a
// null root. A `---` after content opens one more, null document, while `...` closes the first
// without opening another.
TEST(DocumentStreamTest, SplitsDocuments) {
  using K = NodeKind;
  struct Case {
    std::string text;
    std::vector<NodeKind> kinds;
  };
  const Case cases[] = {
      {"", {K::kAbsent}},
      {"# only a comment\n\n# another\n", {K::kAbsent}},
      {"---", {K::kNull}},
      {"---\na: 1\n---\nb: 2\n---\nc: 3\n", {K::kMapping, K::kMapping, K::kMapping}},
      {"a: 1\n---\n", {K::kMapping, K::kNull}},
      {"a: 1\n--- ~\n---\n- x\n", {K::kMapping, K::kNull, K::kSequence}},
      {"hello\n...\n", {K::kString}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Walk w = walk(c.text);
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.kinds, c.kinds);
  }
}

TEST(DocumentStreamTest, ReadsALaterDocumentOnlyWhenAsked) {
  DocumentStream stream("a: 1\n---\nb: [1, 2\n");
  auto first = stream.next();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->root().find("a").text(), "1");

  auto second = stream.next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(),
            "did not find expected ',' or ']' at line 4 column 1, while parsing a flow sequence "
            "at line 3 column 4");
  // A broken stream stays broken.
  EXPECT_FALSE(stream.next().ok());
}

// Positioned faults end with "at line L column C". The alias case is prefixed with its key path,
// "b". For nesting, 300 '[' are refused at the 257th, column 257, just past 256 levels.
TEST(DocumentStreamTest, DescribesFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5"},
      {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2 column 3"},
      {"key: 'open\n",
       "found unexpected end of stream at line 2 column 1, while scanning a "
       "quoted scalar at line 1 column 6"},
      // Nothing is appended for line 1 column 1.
      {"]\n", "did not find expected node content, while parsing a block node"},
      {"a: &x 1\nb: *x\n", "b: aliases are not supported (found an alias) at line 2 column 4"},
      {"a: \xff\n", "invalid leading UTF-8 octet at line 1 column 4"},
      {std::string(300, '['), "nesting deeper than 256 levels at line 1 column 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(walk(c.text).error, c.error);
  }
}

// An alias is refused naming the key path of its value, and named by its kind alone, in every
// file: an unquoted `*Hunter2` is most likely a password.
TEST(DocumentStreamTest, RefusesAnAliasByItsPlaceAndKind) {
  // A 100 KiB alias name must not reach the message: the alias is named only by its kind and key
  // path, and located at column 8 where `*` stands.
  const std::string long_name(100 * 1024, 'h');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"p:\n  outputs:\n    dev:\n      password: *Hunter2\n",
       "p.outputs.dev.password: aliases are not supported (found an alias) at line 4 column 17"},
      {"steps:\n  - a\n  - *x\n",
       "steps[1]: aliases are not supported (found an alias) at line 3 column 5"},
      {"a: [1, {b: *x}]\n",
       "a[1].b: aliases are not supported (found an alias) at line 1 column 12"},
      {"a:\n  *x : 1\n", "a: aliases are not supported (found an alias) at line 2 column 3"},
      {"token: *" + long_name + "\n",
       "token: aliases are not supported (found an alias) at line 1 column 8"},
      {std::string(1000, 'k') + ": *x\n",
       std::string(256, 'k') + "...: aliases are not supported (found an alias) at line 1 column "
                               "1003"},
  };
  // The stream and parse_single_document must give identical texts. Key paths join mapping keys
  // with dots and sequence items with [index]. An alias used as a key is reported under the path
  // of its mapping. The 1000-byte key is cut to its first 256 bytes, followed by "...".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(walk(c.text).error, c.error);
    auto single = parse_single_document(c.text);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().to_string(), c.error);
  }
}

// A key path is a found text as a whole: many long keys give a message of a few hundred bytes.
TEST(DocumentStreamTest, CutsTheKeyPathAsAWhole) {
  // There are 200 nested keys of 203 bytes each: a digit, 200 'k' and the two-byte é. Their path
  // is 200*203 + 199 dots = 40799 bytes. The message keeps only its first kMaxQuotedBytes, then
  // "...: ", and stays under 350 bytes, so the cut applies to the joined path and not to each key.
  std::string text;
  std::string path;
  for (int depth = 0; depth < 200; ++depth) {
    const std::string key = std::to_string(depth % 10) + std::string(200, 'k') + "é";
    // Each key is indented one space more than the one before, so each line nests under the
    // previous one. The final alias line, at 200 spaces, sits under the deepest key.
    text += std::string(depth, ' ') + key + ":\n";
    path += (path.empty() ? "" : ".") + key;
  }
  text += std::string(200, ' ') + "a: *x\n";
  const std::string error = walk(text).error;
  const std::string shown = path.substr(0, kMaxQuotedBytes);
  EXPECT_EQ(error.substr(0, shown.size() + 5), shown + "...: ") << error.substr(0, 600);
  EXPECT_LT(error.size(), 350u);
}

TEST(DocumentStreamTest, KeepsMarksStylesAndOrder) {
  DocumentStream stream("# head\nb: 'x'\na: |\n  line\nb: \"y\"\nlist:\n  - plain\n  - !!str 1\n");
  auto doc = stream.next();
  ASSERT_TRUE(doc.ok()) << doc.error();
  Node root = (*doc)->root();
  EXPECT_EQ(root.mark(), (Mark{2, 1}));
  ASSERT_EQ(root.size(), 4u);
  // Repeated keys stay, in document order.
  EXPECT_EQ(root.key_at(0).text(), "b");
  EXPECT_EQ(root.key_at(2).text(), "b");
  EXPECT_EQ(root.value_at(0).style(), ScalarStyle::kSingleQuoted);
  EXPECT_EQ(root.value_at(1).style(), ScalarStyle::kLiteral);
  EXPECT_EQ(root.value_at(1).text(), "line\n");
  EXPECT_EQ(root.value_at(2).style(), ScalarStyle::kDoubleQuoted);
  EXPECT_EQ(root.find("b").text(), "x");
  Node list = root.find("list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.element(0).mark(), (Mark{7, 5}));
  EXPECT_EQ(list.element(1).kind(), NodeKind::kString);
  EXPECT_FALSE(root.find("missing"));
}

// Where DocumentStream gives an absent or null root for no content, parse_single_document gives an
// empty mapping, even for a bare `---`. An explicit `~` still gives null.
TEST(ParseSingleDocumentTest, ReadsNoContentAsAnEmptyMapping) {
  for (std::string text : {"", "# just a comment\n", "---\n", "---"}) {
    SCOPED_TRACE(text);
    auto doc = parse_single_document(text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_TRUE(doc->root().is_mapping());
    EXPECT_EQ(doc->root().size(), 0u);
  }
  auto null_doc = parse_single_document("~\n");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_TRUE(null_doc->root().is_null());
}

TEST(ParseSingleDocumentTest, RefusesASecondDocument) {
  for (std::string text : {"a: 1\n---\nb: 2\n", "a: 1\n---\n"}) {
    SCOPED_TRACE(text);
    auto doc = parse_single_document(text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().to_string(),
              "the text holds more than one YAML document at line 3 column 1");
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::yaml
