/*
 * Tests of ls against fixture compiled targets. The outcome helper renders the result as compact
 * JSON, or as "error: " plus the message, and each case compares the whole text. Kind filters are
 * matched ignoring case and may repeat, and sections not asked for still appear as empty arrays.
 */
#include "interface/ls/ls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/write.h"

namespace vrel::interface::ls {
namespace {
namespace VREL_UNITY_ID {

// VREL_FIXTURES_DIR is defined by the build and points at the shared fixture tree.
const std::filesystem::path kFixtures = std::filesystem::path(VREL_FIXTURES_DIR) / "ls";

std::string outcome(const std::filesystem::path& target, const std::vector<std::string>& kinds) {
  auto output = ls(target, kinds);
  if (!output.ok()) return "error: " + output.error().to_string();
  return base::json::dump_compact(to_json(*output));
}

// labels and upstreams appear only on a_orders, which has them. The other assets show just
// autoSync and onDrift, and c_local has autoSync false.
constexpr const char* kAssets =
    R"([{"name":"a_orders","labels":{"team":"core","tier":""},"upstreams":["b_raw"],)"
    R"("autoSync":true,"onDrift":[{"conditions":"checks","sync":"rebuild"}]},)"
    R"({"name":"b_raw","autoSync":true,"onDrift":[{"conditions":"checks","sync":"rebuild"},)"
    R"({"conditions":"alive","sync":"load"}]},)"
    R"({"name":"c_local","autoSync":false,"onDrift":[]},)"
    R"({"name":"d_events","autoSync":true,"onDrift":[]}])";
// Names ascending; one entry per name; a Conditions resource met again (b_raw after a_orders)
// keeps the condition names of the last asset that used it.
constexpr const char* kConnections = R"([{"name":"analytics"},{"name":"wh"}])";
constexpr const char* kConditions =
    R"([{"name":"alive","conditionNames":["probe"]},{"name":"checks","conditionNames":["only_rows"]}])";
constexpr const char* kSyncs = R"([{"name":"load"},{"name":"rebuild"}])";

// The four sections always come in this order, whatever order the filter words were given in.
std::string listing(const std::string& assets, const std::string& connections,
                    const std::string& conditions, const std::string& syncs) {
  return R"({"assets":)" + assets + R"(,"connections":)" + connections + R"(,"conditions":)" +
         conditions + R"(,"syncs":)" + syncs + "}";
}

TEST(LsTest, ListsTheSectionsAskedFor) {
  struct Case {
    std::vector<std::string> kinds;
    std::string expected;
  };
  // An empty filter means every section. The other cases mix case and repeat words, such as ASSET
  // with asset, and still select each section once.
  const std::vector<Case> cases = {
      {{}, listing(kAssets, kConnections, kConditions, kSyncs)},
      {{"Sync"}, listing("[]", "[]", "[]", kSyncs)},
      {{"ASSET", "asset", "Conditions"}, listing(kAssets, "[]", kConditions, "[]")},
      {{"connection", "sYnC"}, listing("[]", kConnections, "[]", kSyncs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kinds));
    EXPECT_EQ(outcome(kFixtures / "target", c.kinds), c.expected);
  }
}

TEST(LsTest, Failures) {
  struct Case {
    std::string target;
    std::vector<std::string> kinds;
    std::string expected;
  };
  // One bad word fails the whole call and is quoted as written. Plurals and singulars that differ
  // from the valid names, such as syncs and Condition, are rejected, and with two bad words the
  // first is reported.
  const std::vector<Case> cases = {
      // The filter is checked before anything is read, and names the word as written.
      {"missing",
       {"asset", "Assets"},
       "error: invalid kind filter: 'Assets'. Valid values: Asset, Connection, Conditions, Sync"},
      {"target",
       {"Condition"},
       "error: invalid kind filter: 'Condition'. Valid values: Asset, Connection, Conditions, "
       "Sync"},
      {"target",
       {"syncs", "nope"},
       "error: invalid kind filter: 'syncs'. Valid values: Asset, Connection, Conditions, Sync"},
      // Every asset is parsed, also when only other sections are wanted.
      {"broken_target",
       {"sync"},
       "error: failed to parse compiled asset: spec.autoSync: invalid type: string \"maybe\", "
       "expected a boolean at line 6 column 13"},
      {"missing",
       {},
       "error: failed to read assets directory: " +
           (kFixtures / "missing" / "graph.json").string() +
           ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + ::testing::PrintToString(c.kinds));
    EXPECT_EQ(outcome(kFixtures / c.target, c.kinds), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::ls
