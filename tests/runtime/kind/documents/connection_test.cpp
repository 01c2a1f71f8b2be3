/*
 * Tests how Connection documents are read into a ConnectionSpec. Each case wraps a YAML flow
 * mapping in a document of kind Connection and passes it to `outcome`, which returns "ok" or the
 * error text. When a result vector is given, it also fills that vector with the read resources.
 * The `type` tag selects the dbt, bigquery, duckdb or snowflake variant. Type and key errors are
 * reported at reading, and empty strings are rejected by a later validation step.
 */
#include "runtime/kind/connection.h"

#include <gtest/gtest.h>

#include "outcome.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::Case;
using testing::document;
using testing::outcome;

// Returns only the outcome text, for cases that compare nothing else.
std::string connection(std::string_view spec) { return outcome(document("Connection", spec)); }

// Throws if reading produced no resource, and std::get throws if the first resource's spec is not
// a ConnectionSpec.
const ConnectionSpec& only_spec(const std::vector<VrelKind>& resources) {
  return std::get<ConnectionSpec>(resources.at(0).spec);
}

TEST(ConnectionSpecTest, ReadsEveryVariant) {
  std::vector<VrelKind> r;
  // `type` given last still selects dbt, and an empty target reads as an empty string rather than
  // as absent.
  ASSERT_EQ(outcome(document("Connection",
                             "{profile: p, target: '', profilesDir: d, dbtCloud: {}, "
                             "threads: 4, identity: id, type: dbt}"),
                    &r),
            "ok");
  EXPECT_EQ(only_spec(r).value,
            ConnectionSpec::Variant(ConnectionSpec::Dbt{"p", "", "d", DbtCloudSpec{}, "id"}));
  EXPECT_EQ(only_spec(r).type(), "dbt");

  // The project is quoted so it stays a string; an unquoted 12345 fails reading.
  // `executionProject: ~` leaves the optional empty. The timeout keeps its text "90s" alongside 90
  // seconds.
  ASSERT_EQ(outcome(document("Connection",
                             "{type: bigquery, project: '12345', dataset: d, executionProject: ~, "
                             "method: kerberos, keyfile: '', timeout: 90s, location: EU}"),
                    &r),
            "ok");
  const auto& bq = std::get<ConnectionSpec::BigQuery>(only_spec(r).value);
  EXPECT_EQ(bq.project, "12345");
  EXPECT_FALSE(bq.execution_project);
  EXPECT_EQ(bq.method, "kerberos");
  EXPECT_EQ(bq.keyfile, "");
  ASSERT_TRUE(bq.timeout);
  EXPECT_EQ(bq.timeout->text(), "90s");
  EXPECT_EQ(bq.timeout->secs(), 90u);
  EXPECT_EQ(bq.location, "EU");
  EXPECT_FALSE(bq.identity);

  // `dbtCloud: ~` reads the same as leaving the key out.
  ASSERT_EQ(outcome(document("Connection", "{type: duckdb, path: ./w.db, dbtCloud: ~}"), &r), "ok");
  EXPECT_EQ(only_spec(r).value, ConnectionSpec::Variant(ConnectionSpec::DuckDb{"./w.db", {}}));

  ASSERT_EQ(outcome(document("Connection",
                             "{type: snowflake, account: a, user: u, database: db, schema: s, "
                             "warehouse: w, privateKeyPath: k.pem, timeout: ~}"),
                    &r),
            "ok");
  EXPECT_EQ(only_spec(r).value, ConnectionSpec::Variant(ConnectionSpec::Snowflake{
                                    "a", "u", "db", "s", "w", {}, "k.pem", {}, {}}));
}

// An absent or null block gives no DbtCloudSpec. Any mapping gives one, with unknown keys inside
// ignored, so `{other: 1}` equals `{}`.
TEST(ConnectionSpecTest, DbtCloudBlockPresenceMatters) {
  std::vector<VrelKind> r;
  for (auto [block, expected] : std::vector<std::pair<std::string, std::optional<DbtCloudSpec>>>{
           {"", std::nullopt},
           {", dbtCloud: ~", std::nullopt},
           {", dbtCloud: {}", DbtCloudSpec{}},
           {", dbtCloud: {other: 1}", DbtCloudSpec{}},
           {", dbtCloud: {credentialsFile: c.yml}", DbtCloudSpec{"c.yml"}}}) {
    SCOPED_TRACE(block);
    ASSERT_EQ(outcome(document("Connection", "{type: dbt, profile: p" + block + "}"), &r), "ok");
    EXPECT_EQ(std::get<ConnectionSpec::Dbt>(only_spec(r).value).dbt_cloud, expected);
  }
}

TEST(ConnectionSpecTest, ReadingFailures) {
  const std::string p = "failed to parse YAML: ";
  // The tag is matched case-sensitively and judged first. A null optional key still counts as
  // given, so a later repeat is a duplicate. A key of the wrong type is reported before a missing
  // required one.
  const std::vector<Case> cases = {
      {"{type: BigQuery, project: p, dataset: d}",
       p + "unknown variant `BigQuery`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake`"},
      {"{profile: p}", p + "missing field `type`"},
      {"{type: dbt, profile: p, type: dbt}", p + "duplicate field `type`"},
      {"{type: 1, profile: p}", p + "invalid type: integer `1`, expected variant identifier"},
      {"{type: [dbt], profile: p}", p + "invalid type: sequence, expected variant identifier"},
      {"dbt", p + "invalid type: string \"dbt\", expected internally tagged enum ConnectionSpec"},
      // The tag is judged before any other key.
      {"{profile: 1, type: DBT}",
       p + "unknown variant `DBT`, expected one of `dbt`, `bigquery`, `duckdb`, `snowflake`"},
      {"{type: bigquery}", p + "missing field `project`"},
      {"{type: bigquery, project: p}", p + "missing field `dataset`"},
      {"{type: snowflake, account: a, database: d, schema: s, warehouse: w}",
       p + "missing field `user`"},
      {"{type: snowflake, account: a, user: u, database: d, schema: s, warehouse: w}",
       p + "missing field `privateKeyPath`"},
      {"{type: duckdb}", p + "missing field `path`"},
      {"{type: dbt, profile: a, profile: b}", p + "duplicate field `profile`"},
      // An optional key given as null still counts as given.
      {"{type: dbt, profile: p, target: ~, target: t}", p + "duplicate field `target`"},
      {"{type: dbt, profile: ~}", p + "invalid type: unit value, expected a string"},
      {"{type: bigquery, project: 12345, dataset: d}",
       p + "invalid type: integer `12345`, expected a string"},
      {"{type: dbt, profile: p, target: true}",
       p + "invalid type: boolean `true`, expected a string"},
      {"{type: dbt, profile: p, identity: [a]}", p + "invalid type: sequence, expected a string"},
      // A bad key fails before a missing one is noticed.
      {"{type: bigquery, keyfile: 1}", p + "invalid type: integer `1`, expected a string"},
      {"{type: bigquery, project: p, dataset: d, timeout: 30}",
       p + "invalid type: integer `30`, expected a string"},
      {"{type: dbt, profile: p, dbtCloud: yes}",
       p + "invalid type: string \"yes\", expected struct DbtCloudSpec"},
      {"{type: dbt, profile: p, dbtCloud: {credentialsFile: a, credentialsFile: b}}",
       p + "duplicate field `credentialsFile`"},
      {"{type: dbt, profile: p, dbtCloud: {credentialsFile: 1}}",
       p + "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connection(c.text), c.expected);
  }
}

TEST(ConnectionSpecTest, BadTimeoutTextFailsReading) {
  std::string result = connection(
      "{type: snowflake, account: a, user: u, database: d, schema: s, warehouse: w, "
      "privateKeyPath: k, timeout: soon}");
  // Only the prefix is checked, since the rest comes from the duration parser.
  EXPECT_EQ(result.rfind("failed to parse YAML: ", 0), 0u) << result;
}

TEST(ConnectionSpecTest, Validation) {
  const std::string p = "invalid spec for kind Connection: ";
  const std::string sf = "type: snowflake, account: a, user: u, database: d, ";
  // Validation reports only the first failing field. With account and user both empty, the error
  // names account. With role and privateKeyPath both '', it names role. Whitespace-only text
  // passes, and so do empty optional strings such as target and keyfile, but '' for
  // executionProject or role does not.
  const std::vector<Case> cases = {
      {"{type: dbt, profile: ''}", p + "profile must not be empty"},
      {"{type: dbt, profile: '  ', target: '', profilesDir: '', identity: ''}", "ok"},
      {"{type: bigquery, project: '', dataset: ''}", p + "project must not be empty"},
      {"{type: bigquery, project: p, dataset: ''}", p + "dataset must not be empty"},
      {"{type: bigquery, project: p, dataset: d, executionProject: ''}",
       p + "executionProject must not be empty"},
      {"{type: bigquery, project: p, dataset: d, executionProject: ~, keyfile: '', location: ''}",
       "ok"},
      {"{type: duckdb, path: ''}", p + "path must not be empty"},
      {"{type: snowflake, account: '', user: '', database: d, schema: s, warehouse: w, "
       "privateKeyPath: k}",
       p + "account must not be empty"},
      {"{" + sf + "schema: '', warehouse: '', privateKeyPath: k}", p + "schema must not be empty"},
      {"{" + sf + "schema: s, warehouse: w, role: '', privateKeyPath: ''}",
       p + "role must not be empty"},
      {"{" + sf + "schema: s, warehouse: w, privateKeyPath: ''}",
       p + "privateKeyPath must not be empty"},
      {"{" + sf + "schema: s, warehouse: w, role: ~, privateKeyPath: k, identity: nowhere}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connection(c.text), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
