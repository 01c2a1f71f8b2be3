/*
 * Checks resolve_connection_by_name, which finds a ConnectionSpec by exact name in a
 * ConnectionMap. It copies the fields into a ResolvedConnection variant, adds the name, and
 * attaches a copy of the named Identity's environment when that Identity exists. It also checks
 * the compiled form: serialize writes fixed key orders with explicit nulls, deserialize reads it
 * back through a direct-mode cursor, and the identity environment never appears in that text.
 */
#include "runtime/kind/resolved_connection.h"

#include <gtest/gtest.h>

#include "base/yaml/parser.h"
#include "runtime/duration/duration.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

namespace yaml = base::yaml;
using duration::Duration;
using RC = ResolvedConnection;

// Test inputs are known-good duration texts; value() assumes the parse succeeded.
Duration dur(std::string_view text) { return Duration::parse(text).value(); }

std::string write(const RC& c) {
  yaml::Writer w;
  c.serialize(w);
  return w.finish().value();
}

// Reads the `connection` value of a compiled document, as its reader does (direct mode).
std::string read(std::string_view text, RC* out = nullptr) {
  // Reading through a child cursor named "connection" gives errors the "connection" or
  // "connection.type" prefix, with positions in the whole document.
  auto doc = yaml::parse_single_document(text);
  if (!doc.ok()) return "syntax: " + doc.error().to_string();
  yaml::Cursor root = yaml::Cursor::direct(doc->root());
  yaml::Cursor value = root.child("connection", doc->root().find("connection"));
  auto read = RC::deserialize(value);
  if (!read.ok()) return read.error().to_string();
  if (out) *out = std::move(read).value();
  return "ok";
}

// The compiled document holding `c` under `connection`.
std::string compiled(const RC& c) {
  // The inner braces end the mapping guard before finish() is called, so the text holds one
  // finished mapping with the key connection.
  yaml::Writer w;
  {
    auto map = w.mapping();
    w.string("connection");
    c.serialize(w);
  }
  return w.finish().value();
}

const ConnectionMap& connections() {
  // Built once and shared. wh's last field names the Identity "creds" and lake's names "absent";
  // sf and dbt_plain leave theirs empty. dbt_cloud has a default DbtCloudSpec and dbt_creds names
  // a credentials file.
  static const ConnectionMap map = {
      {"wh",
       {ConnectionSpec::BigQuery{"p", "d", "ep", "service-account", "k.json", dur("90s"), "EU",
                                 "creds"}}},
      {"lake", {ConnectionSpec::DuckDb{"./w.db", "absent"}}},
      {"sf", {ConnectionSpec::Snowflake{"acct", "u", "db", "s", "w", "r", "k.pem", {}, {}}}},
      {"dbt_plain", {ConnectionSpec::Dbt{"prof", {}, {}, {}, {}}}},
      {"dbt_cloud", {ConnectionSpec::Dbt{"prof", "dev", "/p", DbtCloudSpec{}, {}}}},
      {"dbt_creds", {ConnectionSpec::Dbt{"prof", {}, {}, DbtCloudSpec{"creds.yml"}, {}}}},
  };
  return map;
}

TEST(ResolveConnectionTest, UnknownNamesFail) {
  // The lookup is exact: an empty map, a different case ("WH") and a trailing space ("wh ") all
  // fail the same way.
  for (auto [name, map] : std::vector<std::pair<std::string, ConnectionMap>>{
           {"wh", {}}, {"WH", connections()}, {"wh ", connections()}}) {
    SCOPED_TRACE(name);
    auto r = resolve_connection_by_name(name, map, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unresolved reference: Connection '" + name + "' not found");
    // The cause is a compile::Unresolved carrying the kind "Connection" and the name exactly as
    // asked.
    const auto* unresolved = r.error().get_if<compile::Unresolved>();
    ASSERT_NE(unresolved, nullptr);
    EXPECT_EQ(unresolved->kind, "Connection");
    EXPECT_EQ(unresolved->name, name);
  }
}

TEST(ResolveConnectionTest, CopiesFieldsAndFlattensDbtCloud) {
  // dbt_cloud's default DbtCloudSpec resolves to "~/.dbt/dbt_cloud.yml", a named file is kept, and
  // no cloud spec leaves the field empty. No identity is attached because every call passes an
  // empty IdentityEnvMap.
  const std::vector<std::pair<std::string, RC::Variant>> cases = {
      {"wh", RC::BigQuery{"wh", "p", "d", "ep", "service-account", "k.json", dur("90s"), "EU"}},
      {"lake", RC::DuckDb{"lake", "./w.db"}},
      {"sf", RC::Snowflake{"sf", "acct", "u", "db", "s", "w", "r", "k.pem", {}}},
      {"dbt_plain", RC::Dbt{"dbt_plain", "prof", {}, {}, {}}},
      {"dbt_cloud", RC::Dbt{"dbt_cloud", "prof", "dev", "/p", "~/.dbt/dbt_cloud.yml"}},
      {"dbt_creds", RC::Dbt{"dbt_creds", "prof", {}, {}, "creds.yml"}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto r = resolve_connection_by_name(name, connections(), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->value, expected);
    EXPECT_EQ(r->name(), name);
    EXPECT_FALSE(r->identity_env);
  }
}

TEST(ResolveConnectionTest, AttachesACopyOfTheNamedIdentity) {
  IdentityEnvMap identities = {{"creds", {{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}}},
                               {"absent_not", {{"X", "y"}}}};
  auto r = resolve_connection_by_name("wh", connections(), identities);
  ASSERT_TRUE(r.ok());
  // Changing the map after resolving leaves r unchanged, which shows the environment was copied
  // into the result.
  identities["creds"]["GOOGLE_APPLICATION_CREDENTIALS"] = "changed";
  EXPECT_EQ(r->identity_env, (subprocess::EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}}));

  // An Identity that is named but missing is no error here.
  auto lake = resolve_connection_by_name("lake", connections(), identities);
  ASSERT_TRUE(lake.ok());
  EXPECT_FALSE(lake->identity_env);
  auto sf = resolve_connection_by_name("sf", connections(), identities);
  ASSERT_TRUE(sf.ok());
  EXPECT_FALSE(sf->identity_env);
}

TEST(ResolvedConnectionTest, WritesKeysInOrderWithNullsWhereSpecified) {
  // Absent optional fields are written as null in fixed places, except the Snowflake timeout,
  // which is left out when absent. The Dbt case's environment does not appear in the output. Texts
  // such as '123', 'true', '~' and '0' are quoted so they read back as strings.
  const std::vector<std::pair<RC, std::string>> cases = {
      {RC{RC::BigQuery{"wh", "p", "d", {}, {}, {}, {}, {}}, {}},
       "type: bigquery\nname: wh\nproject: p\ndataset: d\nexecutionProject: null\nmethod: null\n"
       "keyfile: null\ntimeout: null\nlocation: null\n"},
      {RC{RC::Snowflake{"sf", "a", "u", "d", "s", "w", {}, "k", {}}, {}},
       "type: snowflake\nname: sf\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\n"
       "role: null\nprivateKeyPath: k\n"},
      {RC{RC::Snowflake{"sf", "a", "u", "d", "s", "w", "r", "k", dur("90s")}, {}},
       "type: snowflake\nname: sf\naccount: a\nuser: u\ndatabase: d\nschema: s\nwarehouse: w\n"
       "role: r\nprivateKeyPath: k\ntimeout: 90s\n"},
      {RC{RC::Dbt{"123", "true", {}, "~", "~/.dbt/dbt_cloud.yml"}, subprocess::EnvMap{{"K", "v"}}},
       "type: dbt\nname: '123'\nprofile: 'true'\ntarget: null\nprofilesDir: '~'\n"
       "dbtCloudCredentialsFile: ~/.dbt/dbt_cloud.yml\n"},
      {RC{RC::DuckDb{"lake", "0"}, {}}, "type: duckdb\nname: lake\npath: '0'\n"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(write(value), expected);
  }
}

TEST(ResolvedConnectionTest, RoundTripsWithoutIdentityEnv) {
  const std::vector<RC> values = {
      RC{RC::BigQuery{"wh", "p", "d", "ep", "oauth", "k", dur("90s"), "EU"},
         subprocess::EnvMap{{"SECRET", "s"}}},
      RC{RC::BigQuery{"null", "", "d", {}, {}, {}, dur("0"), {}}, {}},
      RC{RC::Snowflake{"true", "1", "u", "d", "s", "w", {}, "k", {}}, {}},
      RC{RC::Snowflake{"sf", "a", "u", "d", "s", "w", "r", "k", dur("1h 30m")}, {}},
      RC{RC::Dbt{"d", "p", "~", {}, "line\nbreak"}, {}},
      RC{RC::DuckDb{"x", "- y"}, {}},
  };
  // identity_env is reset in the expected value because the compiled text never carries it.
  for (const RC& value : values) {
    std::string text = compiled(value);
    SCOPED_TRACE(text);
    RC back;
    ASSERT_EQ(read(text, &back), "ok");
    RC expected = value;
    expected.identity_env.reset();
    EXPECT_EQ(back, expected);
    // The duration keeps the text it was written with.
    if (const auto* bq = std::get_if<RC::BigQuery>(&back.value); bq && bq->timeout) {
      EXPECT_EQ(bq->timeout->text(), std::get<RC::BigQuery>(value.value).timeout->text());
    }
  }
}

TEST(ResolvedConnectionTest, ReadingFailures) {
  // Errors about the mapping point at its start, column 13 after "connection: ". The variant names
  // are lowercase only, and timeout must be a duration string, not an integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connection: x\n",
       "connection: invalid type: string \"x\", expected internally tagged enum "
       "ResolvedConnection at line 1 column 13"},
      {"connection:\n  name: wh\n", "connection: missing field `type` at line 2 column 3"},
      {"connection: {type: dbt, type: dbt}\n",
       "connection: duplicate field `type` at line 1 column 13"},
      {"connection:\n  type: BigQuery\n",
       "connection.type: unknown variant `BigQuery`, expected one of `dbt`, `bigquery`, `duckdb`, "
       "`snowflake` at line 2 column 9"},
      {"connection:\n  type: bigquery\n  name: wh\n  project: p\n",
       "connection: missing field `dataset` at line 2 column 3"},
      {"connection: {type: snowflake, name: s, user: u, database: d, schema: s, warehouse: w}\n",
       "connection: missing field `account` at line 1 column 13"},
      {"connection: {type: duckdb, name: a, name: b, path: p}\n",
       "connection: duplicate field `name` at line 1 column 13"},
      {"connection: {type: duckdb, name: 1, path: p}\n",
       "connection: invalid type: integer `1`, expected a string at line 1 column 13"},
      {"connection: {type: bigquery, name: a, project: p, dataset: d, timeout: 30}\n",
       "connection: invalid type: integer `30`, expected a string at line 1 column 13"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text), expected);
  }
  // Keys of no use to the variant (the Identity's name among them) are ignored.
  RC back;
  // Keys that do not belong to the variant, such as identity and project under duckdb, are
  // ignored. An empty path is accepted when reading.
  ASSERT_EQ(
      read("connection: {type: duckdb, identity: id, project: p, name: a, path: ''}\n", &back),
      "ok");
  EXPECT_EQ(back, (RC{RC::DuckDb{"a", ""}, {}}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
