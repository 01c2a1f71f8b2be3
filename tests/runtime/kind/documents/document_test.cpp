/*
 * Checks parse_kinds through the shared outcome helper, which returns "ok" or the error's display
 * text. A text may hold several YAML documents split by "---", and they come back as VrelKind
 * values in document order. The error tests pin the order of checks for each document: reading the
 * envelope and spec, then the apiVersion, then the metadata.name rules, then the kind's own
 * validation. The first failing document ends the call. The last tests cover Metadata on its own:
 * the writer's output, and the compiled reader that works on a direct-mode cursor.
 */
#include "runtime/kind/document.h"

#include <gtest/gtest.h>

#include "base/yaml/parser.h"
#include "outcome.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

namespace yaml = base::yaml;
using testing::Case;
using testing::document;
using testing::outcome;

// Every reading failure starts with this prefix, so the expected texts below join it to the rest
// of the message.
const std::string kYaml = "failed to parse YAML: ";
// A complete Asset document named "wh" with an empty spec, five lines long. Cases append a key or
// a "---" to it, so the line numbers in their messages count from the line after it.
const std::string kAsset = document("Asset", "{}");
// The kinds in the order the unknown-variant message lists them; the comparisons need this exact
// order.
const std::string kKinds =
    "one of `Connection`, `Asset`, `Conditions`, `Sync`, `Origin`, `Identity`";

// One document of each of the six kinds, each with its own name, so the kind/name pairs show the
// result keeps document order.
TEST(ParseKindsTest, ReadsEveryKindInDocumentOrder) {
  const std::string text =
      "---\n" + document("Connection", "{type: duckdb, path: w.db}", "lake") + "---\n" +
      document("Asset", "{connection: lake, onDrift: [{conditions: c, sync: s}]}", "orders") +
      "---\n" + document("Conditions", "[{type: SQL, name: q, query: select 1}]", "c") + "---\n" +
      document("Sync", "{run: {type: Command, args: [make]}}", "s") + "---\n" +
      document("Origin", "{type: DBT, connection: lake, projectDir: p}", "o") + "---\n" +
      document("Identity", "{type: env, env: {K: v}}", "id");
  std::vector<VrelKind> r;
  ASSERT_EQ(outcome(text, &r), "ok");
  std::vector<std::string> seen;
  // Joining kind() and metadata.name into one string lets a single vector comparison check both
  // fields of every element.
  for (const VrelKind& k : r) seen.push_back(std::string(k.kind()) + "/" + k.metadata.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"Connection/lake", "Asset/orders", "Conditions/c",
                                            "Sync/s", "Origin/o", "Identity/id"}));
  // Element 1 is the Asset document; its spec variant holds an AssetSpec, with the connection
  // copied from the text.
  EXPECT_EQ(r[1].api_version, kApiVersion);
  EXPECT_EQ(std::get<AssetSpec>(r[1].spec).connection, "lake");
}

// v and m are the apiVersion and metadata lines reused by the cases, so each case changes only the
// part under test.
TEST(ParseKindsTest, EnvelopeFailures) {
  const std::string v = "apiVersion: vrel.dev/v1alpha1\n";
  const std::string m = "metadata: {name: a}\n";
  const std::vector<Case> cases = {
      {"", kYaml + "invalid type: Option value, expected internally tagged enum VrelKind"},
      {"# only\n# comments\n",
       kYaml + "invalid type: Option value, expected internally tagged enum VrelKind at line 3 "
               "column 1"},
      {kAsset + "---\n",
       kYaml + "invalid type: unit value, expected internally tagged enum VrelKind at line 7 "
               "column 1"},
      {"~\n", kYaml + "invalid type: unit value, expected internally tagged enum VrelKind"},
      {"---\n12\n",
       kYaml + "invalid type: integer `12`, expected internally tagged enum VrelKind at line 2 "
               "column 1"},
      {"- Asset\n", kYaml + "invalid type: sequence, expected internally tagged enum VrelKind"},
      {"\n" + v + "Kind: Asset\n" + m + "spec: {}\n",
       kYaml + "missing field `kind` at line 2 column 1"},
      {"\n" + v + "kind: Asset\nkind: Asset\n" + m + "spec: {}\n",
       kYaml + "duplicate field `kind` at line 2 column 1"},
      {v + "kind: asset\n" + m + "spec: {}\n",
       kYaml + "kind: unknown variant `asset`, expected " + kKinds + " at line 2 column 7"},
      // The kind is taken as the text written, whatever it reads as.
      {v + "kind: 1\n",
       kYaml + "kind: unknown variant `1`, expected " + kKinds + " at line 2 column 7"},
      {v + "kind: [Asset]\n",
       kYaml + "kind: invalid type: sequence, expected variant identifier at line 2 column 7"},
      {v + "kind: {a: b}\n",
       kYaml + "kind: invalid type: map, expected variant identifier at line 2 column 7"},
      {"kind: Asset\nspec: {}\n", kYaml + "missing field `apiVersion`"},
      {"kind: Asset\n" + v + "spec: {}\n", kYaml + "missing field `metadata`"},
      {"kind: Asset\n" + v + m, kYaml + "missing field `spec`"},
      {v + v + "kind: Asset\n", kYaml + "duplicate field `apiVersion`"},
      {v + "kind: Asset\n" + m + m, kYaml + "duplicate field `metadata`"},
      {kAsset + "spec: {}\n", kYaml + "duplicate field `spec`"},
      {"apiVersion: 1\nkind: Asset\n", kYaml + "invalid type: integer `1`, expected a string"},
      {v + "kind: Asset\nmetadata: a\n",
       kYaml + "invalid type: string \"a\", expected struct Metadata"},
      {v + "kind: Asset\nmetadata: {labels: {}}\nspec: {}\n", kYaml + "missing field `name`"},
      {v + "kind: Asset\nmetadata: {name: a, name: b}\n", kYaml + "duplicate field `name`"},
      {v + "kind: Asset\nmetadata: {name: 123}\n",
       kYaml + "invalid type: integer `123`, expected a string"},
      {v + "kind: Asset\nmetadata: {name: a, labels: x}\n",
       kYaml + "invalid type: string \"x\", expected a map"},
      {v + "kind: Asset\nmetadata: {name: a, annotations: ~}\n",
       kYaml + "invalid type: unit value, expected a map"},
      {v + "kind: Asset\nmetadata: {name: a, labels: {team: 1}}\n",
       kYaml + "invalid type: integer `1`, expected a string"},
      {v + "kind: Asset\nmetadata: {name: a, annotations: {1: note}}\n",
       kYaml + "invalid type: integer `1`, expected a string"},
      // Other keys, at the top and inside metadata, are ignored even when they repeat.
      {v + "kind: Asset\nstatus: 1\nstatus: 2\nmetadata: {name: a, uid: [1], uid: 2}\nspec: {}\n",
       "ok"},
      {"apiVersion: VREL.dev/v1alpha1\nkind: Asset\n" + m + "spec: {}\n",
       "unsupported apiVersion 'VREL.dev/v1alpha1': expected 'vrel.dev/v1alpha1'"},
      {"apiVersion: 'vrel.dev/v1alpha1 '\nkind: Asset\n" + m + "spec: {}\n",
       "unsupported apiVersion 'vrel.dev/v1alpha1 ': expected 'vrel.dev/v1alpha1'"},
      // Reading comes before the apiVersion test.
      {"apiVersion: v1\nkind: Asset\n" + m, kYaml + "missing field `spec`"},
      {"apiVersion: v1\nkind: Asset\n" + m + "spec: {autoSync: 'yes'}\n",
       kYaml + "invalid type: string \"yes\", expected a boolean"},
      // The apiVersion test comes before the name rules and the kind's own rules.
      {"apiVersion: v1\nkind: Asset\nmetadata: {name: ''}\nspec: {onDrift: [{conditions: '', "
       "sync: s}]}\n",
       "unsupported apiVersion 'v1': expected 'vrel.dev/v1alpha1'"},
      {v + "kind: Asset\nmetadata: {name: ''}\nspec: {onDrift: [{conditions: '', sync: s}]}\n",
       "invalid spec for kind Asset: metadata.name must not be empty"},
  };
  // SCOPED_TRACE names the failing row by its input text, since the table rows carry no other
  // label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

// Each name is written as a raw YAML scalar after "name: ", so the quoted entries are decoded by
// YAML first. For example, the C++ text "\"a.yaml\\0zz\"" becomes a YAML double-quoted string with
// a \0 escape, giving a name that holds a NUL. An empty expected message means the name is
// accepted.
TEST(ParseKindsTest, NameRules) {
  const std::string bad =
      "metadata.name must not contain path separators, '..', or SQL metacharacters ('`)";
  const std::string control = "metadata.name must not contain control characters";
  // "a.b" and ".hidden" pass because only ".." or a lone "." is refused. "'123'" is quoted so it
  // stays text. \xA0 is accepted while \x85, from the C1 control range, is refused.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a..b", bad},
      {"'..'", bad},
      {"a/b", bad},
      {"\"it's\"", bad},
      {"'a\\b'", bad},
      {"'a`b'", bad},
      // A lone full stop would name the state folder itself.
      {"'.'", "metadata.name must not be '.'"},
      {"a.b", ""},
      {".hidden", ""},
      {"my table", ""},
      {"a;b", ""},
      {"'   '", ""},
      {"'\"q\"'", ""},
      {"Zürich", ""},
      {"''", "metadata.name must not be empty"},
      {"'123'", ""},
      // A NUL would cut the name short in a file path; other controls are refused with it.
      {"\"a.yaml\\0zz\"", control},
      {"\"tab\\there\"", control},
      {"\"line\\nbreak\"", control},
      {"\"del\\x7F\"", control},
      {"\"c1\\x85\"", control},
      {"\"nbsp\\xA0\"", ""},
  };
  // Every name is tried under three kinds, each with a spec that is valid on its own, to show the
  // name rules are shared rather than belonging to one kind.
  for (const auto& [name, message] : names) {
    SCOPED_TRACE(name);
    for (const auto& [kind, spec] : std::vector<std::pair<std::string, std::string>>{
             {"Asset", "{}"},
             {"Conditions", "[{type: SQL, name: q, query: select 1}]"},
             {"Identity", "{type: env, env: {K: v}}"}}) {
      // The expected error is prefixed with the kind under test, so the same message table serves
      // all three kinds.
      EXPECT_EQ(outcome(document(kind, spec, name)),
                message.empty() ? "ok" : "invalid spec for kind " + kind + ": " + message);
    }
  }
}

// Each spec here has a valid envelope and a valid name. The only failure left is in the kind's own
// rules, and the message carries that kind's name.
TEST(ParseKindsTest, KindValidationsRunAfterTheEnvelope) {
  const std::vector<Case> cases = {
      {document("Connection", "{type: duckdb, path: ''}"),
       "invalid spec for kind Connection: path must not be empty"},
      {document("Asset", "{onDrift: [{conditions: c, sync: ''}]}"),
       "invalid spec for kind Asset: on_drift sync ref must not be empty"},
      {document("Origin", "{type: DBT, connection: '', projectDir: p}"),
       "invalid spec for kind Origin: connection must not be empty"},
      {document("Origin", "{type: DBT, connection: c, projectDir: p, env: {A-B: x}}"),
       "invalid spec for kind Origin: env: invalid environment variable name 'A-B': must match "
       "[A-Za-z_][A-Za-z0-9_]*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
  // Each kind's own validation is reached: whatever it says, it is an InvalidSpec of that kind.
  for (const auto& [kind, spec] : std::vector<std::pair<std::string, std::string>>{
           {"Conditions", "[]"},
           {"Sync", "{run: {type: Command, args: []}}"},
           {"Identity", "{type: env, env: {}}"}}) {
    // parse_kinds is called directly so the error's cause variant can be inspected. The message
    // text is not pinned, only that the cause is an InvalidSpec naming this kind.
    auto parsed = parse_kinds(document(kind, spec));
    ASSERT_FALSE(parsed.ok()) << kind;
    const auto* invalid = std::get_if<InvalidSpec>(&parsed.error().cause());
    ASSERT_NE(invalid, nullptr) << parsed.error().to_string();
    EXPECT_EQ(invalid->kind, kind);
  }
}

// valid passes, invalid breaks the name rules with "a/b", and broken has an unclosed flow
// sequence, which is a YAML syntax fault.
TEST(ParseKindsTest, FirstFailureEndsTheCall) {
  const std::string valid = document("Asset", "{}", "ok1");
  const std::string invalid = document("Asset", "{}", "a/b");
  const std::string broken = "apiVersion: [unclosed\nkind: Asset\n";
  const std::string bad_name =
      "invalid spec for kind Asset: metadata.name must not contain path separators, '..', or "
      "SQL metacharacters ('`)";
  // Later documents, a syntax fault among them, are never read.
  EXPECT_EQ(outcome(valid + "---\n" + invalid + "---\n" + broken), bad_name);
  // Whatever follows the bad name, whether an unknown kind, a reserved "@" indicator or an
  // unclosed flow after "---", the result is still the earlier name error. So each document is
  // checked before the next one is read.
  EXPECT_EQ(outcome(invalid + "---\n" + "kind: Nope\n"), bad_name);
  EXPECT_EQ(outcome(invalid + "---\n@reserved\n"), bad_name);
  EXPECT_EQ(outcome(invalid + "--- {a: [}\n"), bad_name);
  // A syntax fault is reported with its position once it is reached.
  std::string syntax = outcome(valid + "---\n" + broken);
  // rfind(kYaml, 0) == 0 checks that the text starts with the prefix; the exact position is
  // deliberately left unpinned.
  EXPECT_EQ(syntax.rfind(kYaml, 0), 0u) << syntax;
  EXPECT_NE(syntax.find(" at line "), std::string::npos) << syntax;
}

TEST(ParseKindsTest, ReadsMetadataMaps) {
  std::vector<VrelKind> r;
  // metadata comes after spec, so top-level key order does not matter. The repeated label key b
  // keeps its last value y, and '1' is quoted so it stays a string.
  ASSERT_EQ(outcome("apiVersion: vrel.dev/v1alpha1\nkind: Asset\nspec: {}\nmetadata:\n"
                    "  name: a\n  labels: {team: '1', b: x, b: y}\n  annotations: {note: n}\n",
                    &r),
            "ok");
  EXPECT_EQ(r.at(0).metadata, (Metadata{"a", {{"b", "y"}, {"team", "1"}}, {{"note", "n"}}}));
}

// Writes one Metadata through a yaml::Writer and returns the text; value() expects finish to
// succeed.
std::string serialized(const Metadata& m) {
  yaml::Writer w;
  m.serialize(w);
  return w.finish().value();
}

// Empty labels and annotations maps are left out entirely. Map keys come out sorted (a before z),
// and text that would read as a number or boolean ("123", "true") is single-quoted.
TEST(MetadataTest, SerializeLeavesOutEmptyMaps) {
  EXPECT_EQ(serialized({"orders", {}, {}}), "name: orders\n");
  EXPECT_EQ(serialized({"orders", {}, {{"note", "x"}}}), "name: orders\nannotations:\n  note: x\n");
  EXPECT_EQ(serialized({"123", {{"z", "true"}, {"a", "b"}}, {}}),
            "name: '123'\nlabels:\n  a: b\n  z: 'true'\n");
}

// Adds two spaces after every newline and at the start, so serialized output nests under
// "metadata:". A trailing newline leaves two spaces at the end of the text.
std::string indented(const std::string& text) {
  std::string out = "  ";
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += "  ";
  }
  return out;
}

// Parses one document and reads its metadata value through a child cursor named "metadata". This
// is why failures carry a "metadata" path and a position.
std::string read_compiled(std::string_view text, Metadata* out = nullptr) {
  auto doc = yaml::parse_single_document(text);
  if (!doc.ok()) return "syntax: " + doc.error().to_string();
  yaml::Cursor root = yaml::Cursor::direct(doc->root());
  auto read = Metadata::deserialize(root.child("metadata", doc->root().find("metadata")));
  if (!read.ok()) return read.error().to_string();
  if (out) *out = std::move(read).value();
  return "ok";
}

TEST(MetadataTest, CompiledReaderTakesScalarsAsTextAndLocatesFailures) {
  Metadata m;
  // Unlike parse_kinds, this reader takes the integer scalars 123 and 1 as the text "123" and "1".
  // The unknown key labels2 is ignored.
  ASSERT_EQ(read_compiled("metadata:\n  name: 123\n  labels: {team: 1}\n  labels2: x\n", &m), "ok");
  EXPECT_EQ(m, (Metadata{"123", {{"team", "1"}}, {}}));
  // A round trip of the writer's output gives the same value.
  Metadata original{"true", {{"k", "~"}, {"multi", "a\nb"}}, {{"n", ""}}};
  ASSERT_EQ(read_compiled("metadata:\n" + indented(serialized(original)), &m), "ok");
  EXPECT_EQ(m, original);

  const std::vector<Case> cases = {
      {"metadata:\n  labels: {}\n", "metadata: missing field `name` at line 2 column 3"},
      {"metadata:\n  name: a\n  name: b\n", "metadata: duplicate field `name` at line 3 column 3"},
      {"metadata:\n  name: [a]\n",
       "metadata.name: invalid type: sequence, expected a string at line 2 column 9"},
      {"metadata:\n  name: a\n  labels: [a]\n",
       "metadata.labels: invalid type: sequence, expected a map at line 3 column 11"},
      {"x: 1\nmetadata: a\n",
       "metadata: invalid type: string \"a\", expected struct Metadata at line 2 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_compiled(c.text), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
