/*
 * Checks Origin documents: reading the DBT variant into OriginSpec::Dbt, reading failures reported
 * as YAML errors, and validation failures reported as "invalid spec for kind Origin". All inputs
 * go through parse_kinds by way of the shared document and outcome helpers.
 */
#include "runtime/kind/origin.h"

#include <gtest/gtest.h>

#include "outcome.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::Case;
using testing::document;
using testing::outcome;

// Wraps a spec in an Origin document named "wh" and gives "ok" or the error text.
std::string origin(std::string_view spec) { return outcome(document("Origin", spec)); }

TEST(OriginSpecTest, Reads) {
  std::vector<VrelKind> r;
  // The leading "\n  " makes spec a block mapping. description and defaultSync.note are not
  // fields, and reading ignores them. '${HOME}' is stored as written, without expansion.
  ASSERT_EQ(outcome(document("Origin",
                             "\n  description: x\n  connection: dbt_wh\n  type: DBT\n"
                             "  projectDir: ./missing/dir\n  autoSync: false\n"
                             "  env: {PGPORT: '5432', A: '${HOME}'}\n"
                             "  defaultSync: {sync: build, with: {k: v}, note: 1}"),
                    &r),
            "ok");
  const auto& spec = std::get<OriginSpec>(r.at(0).spec);
  EXPECT_EQ(spec.type(), "DBT");
  // The aggregate order is connection, projectDir, default sync, autoSync, env. The env entries
  // are listed with A before PGPORT.
  EXPECT_EQ(spec.dbt(), (OriginSpec::Dbt{"dbt_wh",
                                         "./missing/dir",
                                         DefaultSync{"build", {{"k", "v"}}},
                                         false,
                                         {{"A", "${HOME}"}, {"PGPORT", "5432"}}}));

  // A null autoSync or defaultSync reads as if the key were absent, giving empty optionals.
  ASSERT_EQ(outcome(document("Origin",
                             "{type: DBT, connection: c, projectDir: p, autoSync: ~, "
                             "defaultSync: ~}"),
                    &r),
            "ok");
  EXPECT_EQ(std::get<OriginSpec>(r.at(0).spec).dbt(), (OriginSpec::Dbt{"c", "p", {}, {}, {}}));

  ASSERT_EQ(outcome(document("Origin",
                             "{type: DBT, connection: c, projectDir: p, "
                             "defaultSync: {sync: ''}}"),
                    &r),
            "ok");
  // An empty sync name inside defaultSync is accepted; the Validation cases below show no check on
  // it.
  EXPECT_EQ(std::get<OriginSpec>(r.at(0).spec).dbt().default_sync, (DefaultSync{"", {}}));
}

TEST(OriginSpecTest, ReadingFailures) {
  const std::string p = "failed to parse YAML: ";
  // The type tag is case-sensitive, so "dbt" fails. Null is refused for env and for
  // defaultSync.with, though the Reads test accepts it for autoSync and defaultSync. env values
  // must be strings, so 5432 must be quoted.
  const std::vector<Case> cases = {
      {"{type: dbt, connection: c, projectDir: p}", p + "unknown variant `dbt`, expected `DBT`"},
      {"{connection: c, projectDir: p}", p + "missing field `type`"},
      {"{type: DBT, type: DBT}", p + "duplicate field `type`"},
      {"{type: ~}", p + "invalid type: unit value, expected variant identifier"},
      {"[DBT]", p + "invalid type: sequence, expected internally tagged enum OriginSpec"},
      {"{type: DBT}", p + "missing field `connection`"},
      {"{type: DBT, connection: c}", p + "missing field `projectDir`"},
      {"{type: DBT, connection: c, connection: d, projectDir: p}",
       p + "duplicate field `connection`"},
      {"{type: DBT, connection: c, projectDir: 1}",
       p + "invalid type: integer `1`, expected a string"},
      {"{type: DBT, connection: c, projectDir: p, env: {PGPORT: 5432}}",
       p + "invalid type: integer `5432`, expected a string"},
      {"{type: DBT, connection: c, projectDir: p, env: ~}",
       p + "invalid type: unit value, expected a map"},
      {"{type: DBT, connection: c, projectDir: p, env: [a]}",
       p + "invalid type: sequence, expected a map"},
      {"{type: DBT, connection: c, projectDir: p, autoSync: 'true'}",
       p + "invalid type: string \"true\", expected a boolean"},
      {"{type: DBT, connection: c, projectDir: p, defaultSync: build}",
       p + "invalid type: string \"build\", expected struct DefaultSync"},
      {"{type: DBT, connection: c, projectDir: p, defaultSync: {with: {k: v}}}",
       p + "missing field `sync`"},
      {"{type: DBT, connection: c, projectDir: p, defaultSync: {sync: s, with: ~}}",
       p + "invalid type: unit value, expected a map"},
      {"{type: DBT, connection: c, projectDir: p, defaultSync: {sync: s, with: {k: 1}}}",
       p + "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(origin(c.text), c.expected);
  }
}

TEST(OriginSpecTest, Validation) {
  const std::string p = "invalid spec for kind Origin: ";
  // With both fields empty, only the connection error appears, so connection is checked first.
  // Whitespace-only values are not treated as empty. '1BAD' fails the name pattern because it
  // starts with a digit, while a value such as '${' passes because values are expanded only later.
  const std::vector<Case> cases = {
      {"{type: DBT, connection: '', projectDir: ''}", p + "connection must not be empty"},
      {"{type: DBT, connection: c, projectDir: ''}", p + "projectDir must not be empty"},
      {"{type: DBT, connection: ' ', projectDir: ' '}", "ok"},
      {"{type: DBT, connection: c, projectDir: p, env: {1BAD: x}}",
       p + "env: invalid environment variable name '1BAD': must match [A-Za-z_][A-Za-z0-9_]*"},
      // Values are expanded only when dbt runs.
      {"{type: DBT, connection: c, projectDir: p, env: {GOOD: '${'}}", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(origin(c.text), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
