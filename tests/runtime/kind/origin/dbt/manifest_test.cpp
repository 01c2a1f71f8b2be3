// The manifest reader: what it keeps of hand-made manifests, every failure text with its place,
// and the real manifests of the shared fixtures, checked against a whole-document read.
#include "runtime/kind/origin/dbt/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::origin::dbt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using base::json::defaulted;
using base::json::field;
using base::json::record;
using base::json::Tag;

// The same records for the whole-document strict reader, which the streaming reader must agree
// with on every failure that does not depend on reading order.
struct DependsOnRecord {
  // Defaulted, so a missing "nodes" key gives an empty list rather than an error.
  std::vector<std::string> nodes;
};
// kwargs keeps raw JSON values here, while the streaming reader's DbtTestMetadata keeps each value
// as its JSON text. The two are compared only through error messages.
struct TestMetadataRecord {
  std::string name;
  std::map<std::string, nlohmann::json> kwargs;
};
// The field order follows the record description below, which fixes each value's position when a
// node is written as an array of 10 values.
struct NodeRecord {
  std::string unique_id, resource_type, name, package_name;
  std::vector<std::string> tags;
  DependsOnRecord depends_on;
  std::optional<TestMetadataRecord> test_metadata;
  std::optional<std::string> database, schema, alias;
};
// The record describes seven values, matching the "with 7 elements" message the length case checks
// against this reader.
struct SourceRecord {
  std::string unique_id, name, source_name;
  std::vector<std::string> tags;
  std::optional<std::string> database, schema, identifier;
};
// nodes is required and sources is defaulted. A top-level array therefore holds at most two
// values, and an empty array reports "with 2 elements".
struct ManifestRecord {
  std::map<std::string, NodeRecord> nodes;
  std::map<std::string, SourceRecord> sources;
};
// The quoted record name appears in messages such as "expected struct DbtDependsOn", so it must
// equal the streaming reader's name for the texts to agree.
constexpr auto json_record(Tag<DependsOnRecord>) {
  return record<DependsOnRecord>("struct DbtDependsOn",
                                 defaulted("nodes", &DependsOnRecord::nodes));
}
constexpr auto json_record(Tag<TestMetadataRecord>) {
  return record<TestMetadataRecord>("struct DbtTestMetadata",
                                    field("name", &TestMetadataRecord::name),
                                    defaulted("kwargs", &TestMetadataRecord::kwargs));
}
// Keys given with defaulted may be absent. Required keys given with field report "missing field"
// when absent, as unique_id and package_name do in the failure cases.
constexpr auto json_record(Tag<NodeRecord>) {
  return record<NodeRecord>(
      "struct DbtNode", field("unique_id", &NodeRecord::unique_id),
      field("resource_type", &NodeRecord::resource_type), field("name", &NodeRecord::name),
      field("package_name", &NodeRecord::package_name), defaulted("tags", &NodeRecord::tags),
      defaulted("depends_on", &NodeRecord::depends_on),
      field("test_metadata", &NodeRecord::test_metadata), field("database", &NodeRecord::database),
      field("schema", &NodeRecord::schema), field("alias", &NodeRecord::alias));
}
constexpr auto json_record(Tag<SourceRecord>) {
  return record<SourceRecord>(
      "struct DbtSource", field("unique_id", &SourceRecord::unique_id),
      field("name", &SourceRecord::name), field("source_name", &SourceRecord::source_name),
      defaulted("tags", &SourceRecord::tags), field("database", &SourceRecord::database),
      field("schema", &SourceRecord::schema), field("identifier", &SourceRecord::identifier));
}
// The two readers must agree on failures, so the order and names here must track read_manifest's.
constexpr auto json_record(Tag<ManifestRecord>) {
  return record<ManifestRecord>("struct DbtManifest", field("nodes", &ManifestRecord::nodes),
                                defaulted("sources", &ManifestRecord::sources));
}

// VREL_FIXTURES_DIR is a compile-time definition that points at the shared fixtures.
const fs::path kSharedManifests = fs::path(VREL_FIXTURES_DIR) / "dbt_manifests";

// Keys the reader does not list are skipped at every depth. This includes keys named "nodes" or
// "tags" inside metadata and config, which must not be confused with the node fields.
TEST(DbtManifestTest, KeepsTheListedKeysAndDefaultsTheRest) {
  auto read = read_manifest(R"({
    "metadata": {"dbt_version": "1.7.0", "nodes": 5},
    "nodes": {
      "model.p.a": {"unique_id": "model.p.a", "resource_type": "model", "name": "a",
                    "package_name": "p", "config": {"tags": 3, "nodes": [{}]}},
      "test.p.t": {"unique_id": "test.p.t", "resource_type": "test", "name": "t",
                   "package_name": "p", "tags": ["x", "y"], "alias": null, "database": "DB",
                   "schema": "s", "depends_on": {"macros": ["m"], "nodes": ["model.p.a"]},
                   "test_metadata": {"name": "not_null", "namespace": null,
                                     "kwargs": {"column_name": "id", "model": "{{ ref('a') }}",
                                                "values": [1, {"b": null}]}}},
      "model.p.a": {"unique_id": "model.p.a2", "resource_type": "model", "name": "a2",
                    "package_name": "p", "test_metadata": null, "depends_on": {}}
    },
    "macros": {"m": {"unique_id": 1}}
  })");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // Two nodes, because the repeated key "model.p.a" collapses into one entry.
  ASSERT_EQ(read->nodes.size(), 2u);
  EXPECT_TRUE(read->sources.empty());
  // A repeated map key keeps the later entry.
  const DbtNode& a = read->nodes.at("model.p.a");
  // The later entry wins whole: unique_id is "model.p.a2", a null test_metadata is empty, and an
  // empty depends_on gives no nodes. The initializer lists all 10 DbtNode fields in declaration
  // order.
  EXPECT_EQ(a, (DbtNode{"model.p.a2", "model", "a2", "p", {}, {}, {}, {}, {}, {}}));
  const DbtNode& t = read->nodes.at("test.p.t");
  EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.depends_on.nodes, std::vector<std::string>{"model.p.a"});
  EXPECT_EQ(t.database, "DB");
  EXPECT_EQ(t.schema, "s");
  // A null alias is read as no value, the same as an absent key.
  EXPECT_FALSE(t.alias.has_value());
  ASSERT_TRUE(t.test_metadata.has_value());
  EXPECT_EQ(t.test_metadata->name, "not_null");
  // Each kwarg is kept as the JSON text of its value, so the string id keeps its quotes and the
  // array is rewritten with ", " and ": " spacing. The "namespace" key is dropped.
  EXPECT_EQ(t.test_metadata->kwargs,
            (std::map<std::string, std::string>{{"column_name", "\"id\""},
                                                {"model", "\"{{ ref('a') }}\""},
                                                {"values", "[1, {\"b\": null}]"}}));
}

// The whole manifest is an array of nodes then sources, and each record is an array in field
// order. Here [["x"]] is depends_on, and ["nn"] is test_metadata with kwargs defaulted.
TEST(DbtManifestTest, ReadsRecordsGivenAsArrays) {
  auto read = read_manifest(R"([
    {"model.p.a": ["model.p.a", "model", "a", "p", ["t"], [["x"]], ["nn"], "db", null, "al"]},
    {"source.p.s.r": ["source.p.s.r", "r", "s", [], "db", "sc", null]}
  ])");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  const DbtNode& a = read->nodes.at("model.p.a");
  EXPECT_EQ(a.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a.depends_on.nodes, std::vector<std::string>{"x"});
  EXPECT_EQ(a.test_metadata, (DbtTestMetadata{"nn", {}}));
  EXPECT_EQ(a.alias, "al");
  EXPECT_FALSE(a.schema.has_value());
  EXPECT_EQ(read->sources.at("source.p.s.r"),
            (DbtSource{"source.p.s.r", "r", "s", {}, "db", "sc", std::nullopt}));
  // Trailing values that have a default may be left off.
  auto short_form = read_manifest(R"([{}])");
  ASSERT_TRUE(short_form.ok()) << short_form.error().to_string();
}

// Places point at where the reader stopped. For example, `{"sources": {}}` is 15 characters, so
// "column 15" is the closing brace of the object that lacks nodes.
TEST(DbtManifestTest, FailuresNameTheKeyAndThePlace) {
  struct Case {
    std::string text;
    std::string error;
    // Whether the whole-document reader, which checks the syntax of the whole text before any
    // record, reports the same.
    bool same_as_whole_read = true;
  };
  // A node prefix with three required keys. Cases append to it, so their columns count its length
  // too.
  const std::string n = "\"unique_id\": \"i\", \"resource_type\": \"model\", \"name\": \"n\", ";
  // Extra values in an array report trailing characters at the first surplus value. In `[{}, {},
  // {}]` the third `{` sits at column 10. Under token, password or pass keys the message drops the
  // quoted value, unlike the quoted "model" in the plain-key case.
  const std::vector<Case> cases = {
      {R"({"sources": {}})", "missing field `nodes` at line 1 column 15"},
      {R"({"nodes": {"a": {"resource_type": "model", "name": "n", "package_name": "p"}}})",
       "missing field `unique_id` at line 1 column 76"},
      {R"({"nodes": {"a": {"name": "n", "package_name": "p"}}})",
       "missing field `unique_id` at line 1 column 50"},
      {"{\"nodes\": {\"a\": {" + n + "\"tags\": []}}}",
       "missing field `package_name` at line 1 column 85"},
      {R"({"nodes": {"a": {"unique_id": "i", "unique_id": "i"}}})",
       "duplicate field `unique_id` at line 1 column 46"},
      {R"({"nodes": {}, "nodes": {}})", "duplicate field `nodes` at line 1 column 21"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"tags\": null}}}",
       "invalid type: null, expected a sequence at line 1 column 107"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"depends_on\": null}}}",
       "invalid type: null, expected struct DbtDependsOn at line 1 column 113"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"depends_on\": {\"nodes\": [1]}}}}",
       "invalid type: integer `1`, expected a string at line 1 column 121"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": 5}}}",
       "invalid type: integer `5`, expected a string at line 1 column 91"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"alias\": {}}}}",
       "invalid type: map, expected a string at line 1 column 104"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"test_metadata\": {}}}}",
       "missing field `name` at line 1 column 114"},
      {"{\"nodes\": {\"a\": {" + n +
           "\"package_name\": \"p\", \"test_metadata\": {\"name\": \"x\", \"kwargs\": null}}}}",
       "invalid type: null, expected a map at line 1 column 140"},
      {"{\"nodes\": {\"a\": {" + n + "\"package_name\": \"p\", \"test_metadata\": 1}}}",
       "invalid type: integer `1`, expected struct DbtTestMetadata at line 1 column 113"},
      {R"({"nodes": []})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"nodes": {"a": "model"}})",
       "invalid type: string \"model\", expected struct DbtNode at line 1 column 23"},
      {R"({"nodes": {}, "sources": {"s": {"unique_id": "s", "name": "n"}}})",
       "missing field `source_name` at line 1 column 62"},
      {R"({"nodes": {}, "sources": {"s": ["s", "n", "sn"]}})",
       "invalid length 3, expected struct DbtSource with 7 elements at line 1 column 47"},
      {R"({"nodes": {"a": ["i", "model", "n", "p"]}})",
       "invalid length 4, expected struct DbtNode with 10 elements at line 1 column 40"},
      {R"([])", "invalid length 0, expected struct DbtManifest with 2 elements at line 1 column 2"},
      {R"([{}, {}, {}])", "trailing characters at line 1 column 10"},
      {R"({"nodes": {"a": {"unique_id": "i", "test_metadata": ["x", {}, 3]}}})",
       "trailing characters at line 1 column 63"},
      {"\"manifest\"",
       "invalid type: string \"manifest\", expected struct DbtManifest at line 1 "
       "column 10"},
      {"{\"nodes\": {}}\n{}", "trailing characters at line 2 column 1"},
      {"{\"nodes\": {\"a\": {\"config\": [1,]}}}", "trailing comma at line 1 column 31"},
      {"{\"nodes\": {}", "EOF while parsing an object at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // A value under a secret key, at any depth, is described by its kind alone.
      {R"({"nodes": {}, "sources": {"token": "s3cr3t-value"}})",
       "invalid type: string, expected struct DbtSource at line 1 column 49"},
      {R"({"nodes": {"password": {"unique_id": 5}}})",
       "invalid type: integer, expected a string at line 1 column 38"},
      {R"({"nodes": {"pass": ["i", "model", "n", "p", [true]]}})",
       "invalid type: boolean, expected a string at line 1 column 49"},
      {R"([{}, {"token": [7]}])", "invalid type: integer, expected a string at line 1 column 17"},
  };
  // ASSERT_FALSE ends the whole test on the first case that reads successfully.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_manifest(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
    if (c.same_as_whole_read) {
      // The same text is parsed by the whole-document reader, using the record descriptions above.
      auto whole = base::json::read_text<ManifestRecord>(c.text);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error().to_string(), c.error);
    }
  }
}

// Every real manifest reads, and holds what a whole-document read of it finds.
TEST(DbtManifestTest, ReadsEverySharedManifest) {
  const std::vector<fs::path> files =
      vrel::testing::files_with_extension(kSharedManifests, ".json");
  // At least 16 files are required, so a missing or empty fixture directory fails here instead of
  // passing the loop with nothing checked.
  ASSERT_GE(files.size(), 16u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string text = vrel::testing::read_file(file);
    auto read = read_manifest(text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // nlohmann parses the same text as the reference the streaming result is checked against.
    const auto whole = nlohmann::json::parse(text);
    ASSERT_EQ(read->nodes.size(), whole.at("nodes").size());
    // A manifest without sources must give an empty sources map, matching the defaulted key.
    ASSERT_EQ(read->sources.size(), whole.value("sources", nlohmann::json::object()).size());
    for (const auto& [key, value] : whole.at("nodes").items()) {
      const DbtNode& got = read->nodes.at(key);
      EXPECT_EQ(got.name, value.at("name"));
      EXPECT_EQ(got.resource_type, value.at("resource_type"));
      // Absent tags and absent depends_on.nodes both compare as empty lists.
      EXPECT_EQ(got.tags, value.value("tags", std::vector<std::string>{}));
      const nlohmann::json depends_on = value.value("depends_on", nlohmann::json::object());
      EXPECT_EQ(got.depends_on.nodes, depends_on.value("nodes", std::vector<std::string>{}));
      // test_metadata must be present exactly when the key exists and is not null.
      EXPECT_EQ(got.test_metadata.has_value(),
                value.contains("test_metadata") && !value.at("test_metadata").is_null());
      // alias is compared only when it is a string. Null and absent aliases are covered by the
      // hand-made manifests.
      if (value.contains("alias") && value.at("alias").is_string()) {
        EXPECT_EQ(got.alias, value.at("alias").get<std::string>());
      }
    }
    const nlohmann::json sources = whole.value("sources", nlohmann::json::object());
    for (const auto& [key, value] : sources.items()) {
      const DbtSource& got = read->sources.at(key);
      EXPECT_EQ(got.source_name, value.at("source_name"));
      // identifier is compared only when it is a string, as alias is.
      if (value.contains("identifier") && value.at("identifier").is_string()) {
        EXPECT_EQ(got.identifier, value.at("identifier").get<std::string>());
      }
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::origin::dbt
