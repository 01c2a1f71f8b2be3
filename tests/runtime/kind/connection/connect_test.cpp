// Client creation: native connections and dbt outputs become clients with the right settings,
// or fail with the texts users see.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "runtime/kind/connection/snowflake/snowflake_connection.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using duration::Duration;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// "-" marks an unset setting, so a table row tells an absent value apart from an empty one.
std::string text_or_dash(const std::optional<std::string>& text) { return text.value_or("-"); }
std::string text_or_dash(const std::optional<Duration>& d) { return d ? d->text() : "-"; }

// One line naming the client's type and every setting connect chose, so a table row can say
// what it expects in a glance.
std::string describe(const Connection& client) {
  // The casts are tried in order and the first matching type decides the description; a client of
  // none of the three types gives "unknown client".
  if (auto* duck = dynamic_cast<const duckdb::DuckDbConnection*>(&client)) {
    return "duckdb " + duck->path();
  }
  if (auto* bq = dynamic_cast<const bigquery::BigQueryConnection*>(&client)) {
    const auto& c = bq->config();
    // The identity shows only how many environment entries it holds, e.g. "identity=1" for the
    // one-entry map below and "-" for none.
    return fmt::format("bigquery {}/{} keyfile={} exec={} timeout={} identity={}", c.project,
                       c.dataset, text_or_dash(c.keyfile), text_or_dash(c.execution_project),
                       text_or_dash(c.timeout),
                       bq->identity_env() ? std::to_string(bq->identity_env()->size()) : "-");
  }
  if (auto* sf = dynamic_cast<const snowflake::SnowflakeConnection*>(&client)) {
    const auto& c = sf->config();
    return fmt::format("snowflake {}/{}/{}/{}/{} key={} role={} timeout={}", c.account, c.user,
                       c.database, c.schema, c.warehouse, c.private_key_path, text_or_dash(c.role),
                       text_or_dash(c.timeout));
  }
  return "unknown client";
}

// Folds success and failure into one string, so a case expects either a description or the error
// text users see.
std::string connect_outcome(const ResolvedConnection& resolved, const Duration& default_timeout) {
  auto client = connect(resolved, default_timeout);
  return client.ok() ? describe(**client) : client.error().to_string();
}

// Tables pass only texts that parse.
Duration parse(std::string_view text) { return Duration::parse(text).value(); }

// Native BigQuery settings, judging by the expected lines: oauth, or no method, drops any keyfile,
// while service-account requires one. The method text must match exactly, and "oauth-secrets" is
// refused here. Execution project, timeout and identity pass through, and a missing timeout takes
// the default. Location never appears in the description.
TEST(ConnectTest, NativeConnections) {
  using R = ResolvedConnection;
  const subprocess::EnvMap identity = {{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}};
  struct Case {
    const char* name;
    ResolvedConnection resolved;
    const char* expected;
  };
  // Fields of R::BigQuery as these cases use them: name, project, dataset, execution project,
  // method, keyfile, timeout, location. R::Snowflake takes name, account, user, database, schema,
  // warehouse, role, key path and timeout.
  const Case cases[] = {
      {"oauth drops the key file and takes the default timeout and the identity",
       {R::BigQuery{"c", "p", "d", "x", "oauth", "key.json", std::nullopt, "EU"}, identity},
       "bigquery p/d keyfile=- exec=x timeout=1h identity=1"},
      {"no method means oauth; its own timeout wins",
       {R::BigQuery{"c", "p", "d", std::nullopt, std::nullopt, std::nullopt, parse("90s"),
                    std::nullopt},
        std::nullopt},
       "bigquery p/d keyfile=- exec=- timeout=90s identity=-"},
      {"service-account keeps its key file",
       {R::BigQuery{"c", "p", "d", std::nullopt, "service-account", "key.json", std::nullopt,
                    std::nullopt},
        std::nullopt},
       "bigquery p/d keyfile=key.json exec=- timeout=1h identity=-"},
      {"service-account without a key file",
       {R::BigQuery{"c", "p", "d", std::nullopt, "service-account", std::nullopt, std::nullopt,
                    std::nullopt},
        std::nullopt},
       "missing required field 'keyfile' in profile output"},
      {"methods compare exactly",
       {R::BigQuery{"c", "p", "d", std::nullopt, "OAuth", std::nullopt, std::nullopt, std::nullopt},
        std::nullopt},
       "unsupported adapter type: bigquery auth method 'OAuth'"},
      {"oauth-secrets is for dbt outputs only",
       {R::BigQuery{"c", "p", "d", std::nullopt, "oauth-secrets", std::nullopt, std::nullopt,
                    std::nullopt},
        std::nullopt},
       "unsupported adapter type: bigquery auth method 'oauth-secrets'"},
      {"snowflake takes the default timeout and ignores the identity",
       {R::Snowflake{"c", "acct", "u", "db", "sc", "wh", std::nullopt, "k.p8", std::nullopt},
        identity},
       "snowflake acct/u/db/sc/wh key=k.p8 role=- timeout=1h"},
      {"snowflake with its own timeout and role",
       {R::Snowflake{"c", "acct", "u", "db", "sc", "wh", "r", "k.p8", parse("5m")}, std::nullopt},
       "snowflake acct/u/db/sc/wh key=k.p8 role=r timeout=5m"},
      {"duckdb", {R::DuckDb{"c", "-data.db"}, identity}, "duckdb -data.db"},
  };
  // connect is called afresh for each case, so no client outlives its row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default comes with another text for the same length; clients get the canonical one.
    EXPECT_EQ(connect_outcome(c.resolved, parse("60m")), c.expected);
  }
}

// dbt outputs: a missing target uses the profile's own target. A value of the wrong YAML type is
// treated as absent, so method 7 falls back to oauth, a numeric project or keyfile is missing, and
// a quoted, negative or fractional timeout is unset. A !!str tag makes 123 a string project.
// Timeout seconds become Durations, so 300 prints as 5m, 0 as 0s and Snowflake's 60 as 1m. Of
// several missing fields only the first is named, account before private_key_path.
TEST(ConnectTest, DbtOutputs) {
  TempDir dir;
  write_file(dir / "profiles.yml", R"(config:
  partial_parse: true
bq:
  target: plain
  outputs:
    plain: {type: bigquery, project: p, dataset: d, location: EU, threads: 4}
    full: {type: bigquery, project: p, dataset: d, method: service-account, keyfile: k.json,
           job_execution_timeout_seconds: 300, execution_project: x}
    oauth_keyfile: {type: bigquery, project: p, dataset: d, method: oauth, keyfile: k.json}
    secrets: {type: bigquery, project: p, dataset: d, method: oauth-secrets}
    method_number: {type: bigquery, project: p, dataset: d, method: 7}
    method_case: {type: bigquery, project: p, dataset: d, method: Oauth}
    sa_no_keyfile: {type: bigquery, project: p, dataset: d, method: service-account}
    sa_number_keyfile: {type: bigquery, project: p, dataset: d, method: service-account, keyfile: 5}
    numeric_project: {type: bigquery, project: 123, dataset: d}
    tagged_project: {type: bigquery, project: !!str 123, dataset: !custom d}
    quoted_timeout: {type: bigquery, project: p, dataset: d, job_execution_timeout_seconds: '300'}
    negative_timeout: {type: bigquery, project: p, dataset: d, job_execution_timeout_seconds: -1}
    fraction_timeout: {type: bigquery, project: p, dataset: d, job_execution_timeout_seconds: 2.5}
    zero_timeout: {type: bigquery, project: p, dataset: d, job_execution_timeout_seconds: 0}
sf:
  target: ok
  outputs:
    ok: {type: snowflake, account: a, user: u, database: db, schema: s, warehouse: w,
         role: 5, private_key_path: k.p8, query_timeout: 60}
    with_role: {type: snowflake, account: a, user: u, database: db, schema: s, warehouse: w,
                role: r, private_key_path: k.p8}
    missing_two: {type: snowflake, user: u, database: db, schema: s, warehouse: w}
    no_key: {type: snowflake, account: a, user: u, database: db, schema: s, warehouse: w}
other:
  target: duck
  outputs:
    duck: {type: duckdb, path: rel/x.db}
    empty_path: {type: duckdb, path: ''}
    no_path: {type: duckdb}
    capitalised: {type: BigQuery}
    postgres: {type: postgres}
)");
  // An explicit profiles directory keeps these cases away from the profiles.yml under HOME.
  const std::string profiles_dir = dir.path().string();
  const subprocess::EnvMap identity = {{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}};
  struct Case {
    const char* profile;
    std::optional<std::string> target;
    const char* expected;
  };
  // The top-level "config" key is not a profile, so asking for it gives the not-found error.
  const Case cases[] = {
      {"bq", std::nullopt, "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "full", "bigquery p/d keyfile=k.json exec=x timeout=5m identity=-"},
      {"bq", "oauth_keyfile", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "secrets", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "method_number", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "method_case", "unsupported adapter type: bigquery auth method 'Oauth'"},
      {"bq", "sa_no_keyfile", "missing required field 'keyfile' in profile output"},
      {"bq", "sa_number_keyfile", "missing required field 'keyfile' in profile output"},
      {"bq", "numeric_project", "missing required field 'project' in profile output"},
      {"bq", "tagged_project", "bigquery 123/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "quoted_timeout", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "negative_timeout", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "fraction_timeout", "bigquery p/d keyfile=- exec=- timeout=- identity=-"},
      {"bq", "zero_timeout", "bigquery p/d keyfile=- exec=- timeout=0s identity=-"},
      {"sf", std::nullopt, "snowflake a/u/db/s/w key=k.p8 role=- timeout=1m"},
      {"sf", "with_role", "snowflake a/u/db/s/w key=k.p8 role=r timeout=-"},
      {"sf", "missing_two", "missing required field 'account' in profile output"},
      {"sf", "no_key", "missing required field 'private_key_path' in profile output"},
      {"other", std::nullopt, "duckdb rel/x.db"},
      {"other", "empty_path", "duckdb "},
      {"other", "no_path", "missing required field 'path' in profile output"},
      {"other", "capitalised", "unsupported adapter type: BigQuery"},
      {"other", "postgres", "unsupported adapter type: postgres"},
      {"other", "nope", "authentication failed: target 'nope' not found in profile 'other'"},
      {"config", std::nullopt, "authentication failed: profile 'config' not found in profiles.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + c.target.value_or("-"));
    // Neither the default timeout nor the identity reaches a client built from a dbt output.
    ResolvedConnection resolved{
        ResolvedConnection::Dbt{"conn", c.profile, c.target, profiles_dir, std::nullopt}, identity};
    // The 1h default is passed, yet outputs without a timeout still show "-".
    EXPECT_EQ(connect_outcome(resolved, parse("1h")), c.expected);
  }
}

// With no profiles directory, the file is read from $HOME/.dbt/profiles.yml, which the test writes
// and removes at the end.
TEST(ConnectTest, DbtProfilesFileLocationAndFailures) {
  TempDir dir;
  const fs::path home = getenv("HOME");
  write_file(home / ".dbt" / "profiles.yml",
             "p: {target: d, outputs: {d: {type: duckdb, path: home.db}}}");
  // This profile has a target but no outputs, so parsing fails with the field and its line and
  // column.
  write_file(dir / "bad" / "profiles.yml", "p: {target: d}\n");
  // "file" is a regular file, so reading "file/profiles.yml" fails with "Not a directory" rather
  // than not-found.
  write_file(dir / "file", "");
  struct Case {
    std::optional<std::string> profiles_dir;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "duckdb home.db"},
      {(dir / "none").string(), "authentication failed: profiles.yml not found at " +
                                    (dir / "none" / "profiles.yml").string()},
      {(dir / "file").string(), "authentication failed: failed to read profiles.yml: " +
                                    (dir / "file" / "profiles.yml").string() + ": Not a directory"},
      {(dir / "bad").string(),
       "authentication failed: failed to parse profiles.yml: p: missing field `outputs` at line 1 "
       "column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles_dir.value_or("default"));
    // No target and no identity; only the profiles directory changes from case to case.
    ResolvedConnection resolved{
        ResolvedConnection::Dbt{"conn", "p", std::nullopt, c.profiles_dir, std::nullopt},
        std::nullopt};
    EXPECT_EQ(connect_outcome(resolved, parse("1h")), c.expected);
  }
  // Removes the .dbt directory written into HOME.
  fs::remove_all(home / ".dbt");
}

// Only DuckDB clients, native or from a dbt output, report a concurrency limit, and it is 1;
// BigQuery and Snowflake report none.
TEST(ConnectTest, ClientsReportDialectAndConcurrency) {
  TempDir dir;
  write_file(dir / "profiles.yml", "p: {target: d, outputs: {d: {type: duckdb, path: x.db}}}");
  using R = ResolvedConnection;
  struct Case {
    ResolvedConnection resolved;
    SqlDialect dialect;
    std::optional<std::size_t> max_concurrency;
  };
  // Empty braces leave optional fields absent; the dbt case reads profile "p" from the file
  // written above.
  const Case cases[] = {
      {{R::BigQuery{"c", "p", "d", {}, {}, {}, {}, {}}, {}}, SqlDialect::kBigQuery, std::nullopt},
      {{R::Snowflake{"c", "a", "u", "d", "s", "w", {}, "k", {}}, {}},
       SqlDialect::kSnowflake,
       std::nullopt},
      {{R::DuckDb{"c", "x.db"}, {}}, SqlDialect::kDuckDb, 1},
      {{R::Dbt{"c", "p", {}, dir.path().string(), {}}, {}}, SqlDialect::kDuckDb, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolved.type());
    auto client = connect(c.resolved, parse("1h"));
    // On failure the error is streamed into the message before the test stops.
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ((*client)->sql_dialect(), c.dialect);
    EXPECT_EQ((*client)->max_concurrency(), c.max_concurrency);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection
