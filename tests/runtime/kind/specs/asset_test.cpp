/*
 * Tests the Asset kind's spec. read_spec turns a YAML body into an AssetSpec and returns "ok" or
 * the reader's message, and outcome gives validate() results in the same text form. The cases
 * cover defaults, every key, the exact reader messages, validate()'s checks for empty on_drift
 * refs, the order merge_on_drift_entries gives, and the check for repeated condition names.
 */
#include "runtime/kind/asset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "section_yaml.h"

namespace vrel::runtime::kind {
namespace {
namespace VREL_UNITY_ID {

using testing::outcome;
using testing::read_spec;

// One body with either "ok" or the exact message expected.
struct Case {
  std::string body;
  std::string expected;
};

TEST(AssetReadTest, ReadsDefaultsAndEveryKey) {
  AssetSpec empty;
  // An empty mapping must equal a default AssetSpec, with auto_sync on, and must validate.
  ASSERT_EQ(read_spec("{}", empty), "ok");
  EXPECT_EQ(empty, AssetSpec{});
  EXPECT_TRUE(empty.auto_sync);
  EXPECT_EQ(outcome(empty.validate()), "ok");

  AssetSpec spec;
  // A repeated key inside the `with` map keeps the later value rather than failing, unlike
  // repeated spec fields. The unknown "note" key is ignored, and the first entry gets the default
  // merge position.
  ASSERT_EQ(read_spec(R"(connection: warehouse
upstreams: [raw_orders, raw_users]
onDrift:
  - conditions: fresh
    sync: rebuild
    with: {table: orders, table: orders_v2, mode: full}
    note: ignored
  - {conditions: c2, sync: s2, mergePosition: afterOrigin}
autoSync: false
evaluateCacheTtl: 15m
modelName: orders_model
)",
                      spec),
            "ok");
  EXPECT_EQ(spec.connection, "warehouse");
  EXPECT_EQ(spec.upstreams, (std::vector<std::string>{"raw_orders", "raw_users"}));
  ASSERT_EQ(spec.on_drift.size(), 2u);
  EXPECT_EQ(spec.on_drift[0].with,
            (std::map<std::string, std::string>{{"mode", "full"}, {"table", "orders_v2"}}));
  EXPECT_EQ(spec.on_drift[0].merge_position, MergePosition::kBeforeOrigin);
  EXPECT_EQ(spec.on_drift[1].merge_position, MergePosition::kAfterOrigin);
  EXPECT_FALSE(spec.auto_sync);
  // 15m is read as 15 × 60 = 900 seconds.
  EXPECT_EQ(spec.evaluate_cache_ttl->secs(), 900u);
  EXPECT_EQ(spec.model_name, "orders_model");
}

// Nulls are accepted for optional strings, and an unknown key may even repeat, as the "ok" row
// shows. Booleans must be real YAML booleans, and a bad duration reports Duration::parse's own
// message.
TEST(AssetReadTest, ReportsTheReadersMessages) {
  const std::vector<Case> cases = {
      {"orders", "invalid type: string \"orders\", expected struct AssetSpec"},
      {"onDrift: [x]", "invalid type: string \"x\", expected struct OnDriftEntry"},
      {"onDrift: [{conditions: c}]", "missing field `sync`"},
      {"onDrift: [{}]", "missing field `conditions`"},
      {"onDrift: [{conditions: c, sync: s, sync: t}]", "duplicate field `sync`"},
      {"connection: a\nconnection: b", "duplicate field `connection`"},
      {"onDrift: [{conditions: c, sync: s, mergePosition: afterorigin}]",
       "unknown variant `afterorigin`, expected `beforeOrigin` or `afterOrigin`"},
      {"onDrift: [{conditions: c, sync: s, mergePosition: ~}]",
       "invalid type: unit value, expected string or map"},
      {"autoSync: ~", "invalid type: unit value, expected a boolean"},
      {"autoSync: 'true'", "invalid type: string \"true\", expected a boolean"},
      {"autoSync: yes", "invalid type: string \"yes\", expected a boolean"},
      {"onDrift: [{conditions: c, sync: s, with: ~}]", "invalid type: unit value, expected a map"},
      {"onDrift: [{conditions: c, sync: s, with: {a: 1}}]",
       "invalid type: integer `1`, expected a string"},
      {"upstreams: ~", "invalid type: unit value, expected a sequence"},
      {"onDrift: ~", "invalid type: unit value, expected a sequence"},
      {"upstreams: a", "invalid type: string \"a\", expected a sequence"},
      {"connection: 5", "invalid type: integer `5`, expected a string"},
      {"modelName: [m]", "invalid type: sequence, expected a string"},
      {"connection: ~\nevaluateCacheTtl: null\nmodelName:\nstatus: 5\nstatus: 6", "ok"},
      {"evaluateCacheTtl: 15", "invalid type: integer `15`, expected a string"},
      {"evaluateCacheTtl: soon", Duration::parse("soon").error()},
      // The first failing entry ends the read; a later value is never looked at.
      {"onDrift: [{conditions: 1, sync: s}, {}]\nautoSync: 1",
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_spec<AssetSpec>(c.body), c.expected);
  }
}

// Only empty refs fail, so a single space passes. Conditions is checked before sync in the same
// entry, and entries are checked in order.
TEST(AssetValidateTest, ReportsTheFirstEmptyReference) {
  const std::vector<Case> cases = {
      {"onDrift: [{conditions: c, sync: s}]", "ok"},
      {"onDrift: [{conditions: ' ', sync: ' '}]", "ok"},
      {"onDrift: [{conditions: '', sync: s}]",
       "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
      {"onDrift: [{conditions: c, sync: ''}]",
       "invalid spec for kind Asset: on_drift sync ref must not be empty"},
      {"onDrift: [{conditions: '', sync: ''}]",
       "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
      {"onDrift: [{conditions: c, sync: s}, {conditions: '', sync: s}]",
       "invalid spec for kind Asset: on_drift conditions ref must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AssetSpec spec;
    ASSERT_EQ(read_spec(c.body, spec), "ok");
    EXPECT_EQ(outcome(spec.validate()), c.expected);
  }
}

// The sync ref is derived from the name, so names() can spell each merged order as one string of
// condition names.
OnDriftEntry entry(std::string name, MergePosition position = MergePosition::kBeforeOrigin) {
  return OnDriftEntry{name, "sync_" + name, {}, position};
}

std::string names(const std::vector<OnDriftEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.conditions;
  return out;
}

// In "ACXYB", the first list's before-origin entries A and C come first, then the second list as
// given, then the first list's after-origin B. The "YX" case shows the second list keeps its order
// whatever its own positions are.
TEST(MergeOnDriftEntriesTest, PutsTheSecondListBetweenTheFirstListsGroups) {
  constexpr auto kAfter = MergePosition::kAfterOrigin;
  struct MergeCase {
    std::vector<OnDriftEntry> first;
    std::vector<OnDriftEntry> second;
    std::string expected;
  };
  const std::vector<MergeCase> cases = {
      {{entry("A"), entry("B", kAfter), entry("C")}, {entry("X"), entry("Y", kAfter)}, "ACXYB"},
      {{}, {entry("Y", kAfter), entry("X")}, "YX"},
      {{entry("B", kAfter), entry("A")}, {}, "AB"},
      // Nothing is combined, even when both lists name the same resources.
      {{entry("A")}, {entry("A")}, "AA"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(names(merge_on_drift_entries(c.first, c.second)), c.expected);
  }
}

// A minimal SQL condition in which only the name matters to the duplicate check.
DesiredCondition sql_named(std::string name) {
  return DesiredCondition{DesiredCondition::Sql{std::move(name), "select 1", {}, {}, {}}};
}

// Names are compared exactly, so case and trailing spaces make them distinct. In "x y y x" the
// reported name is 'y', because y repeats at the third position before x repeats at the fourth.
TEST(DuplicateConditionNamesTest, ReportsTheFirstRepeatedName) {
  struct NamesCase {
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<NamesCase> cases = {
      {{}, "ok"},
      {{"a", "A", "a ", "b"}, "ok"},
      {{"check_a", "check_b", "check_a"},
       "invalid spec for kind Asset: on_drift contains duplicate condition name 'check_a'"},
      {{"x", "y", "y", "x"},
       "invalid spec for kind Asset: on_drift contains duplicate condition name 'y'"},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<DesiredCondition> conditions;
    for (const auto& name : c.names) conditions.push_back(sql_named(name));
    EXPECT_EQ(outcome(validate_no_duplicate_condition_names(conditions)), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind
