/*
 * Checks ls_to_text, which turns a JSON object of assets, connections, conditions and syncs into
 * text sections. Each section is a title, a header row and one row per element, and sections are
 * separated by an empty line. Sections whose arrays are empty are left out, and input of another
 * shape gives an error, compared through outcome.
 */
#include "interface/format/ls_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interface/format/text_lines.h"

namespace vrel::interface::format {
namespace {
namespace VREL_UNITY_ID {

// Turns a failure into "error: " and its message, so the expected column can hold either rendered
// text or an error.
std::string outcome(const base::Result<std::string, FormatError>& result) {
  return result.ok() ? *result : "error: " + result.error().to_string();
}

TEST(LsToTextTest, RendersSections) {
  // In the first case the asset has no labels or upstreams, so those cells show "null". The last
  // column is padded to its width, so "wh" under "NAME" gets two trailing spaces. An object
  // holding none of the four keys, "{}", is an error rather than empty text, while a present but
  // wrongly shaped section names itself and, for a bad element, its index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"assets":[{"name":"orders","autoSync":true,"onDrift":[]}],"connections":[{"name":"wh"}],)"
       R"("conditions":[],"syncs":[]})",
       lines({"Assets", "NAME    LABELS  UPSTREAMS  AUTO SYNC",
              "orders  null    null       true     ", "", "Connections", "NAME", "wh  "})},
      {R"({"assets":[],"connections":[],"conditions":[],"syncs":[]})", ""},
      {R"({"assets":[],"connections":[],"conditions":[],"syncs":[{"name":"rebuild"}]})",
       lines({"Syncs", "NAME   ", "rebuild"})},
      {R"({"assets":[{"name":"a","labels":{"team":"core","tier":""},"upstreams":["b","c"],)"
       R"("autoSync":false,"onDrift":[{"conditions":"x","sync":"y"}]}],)"
       R"("conditions":[{"name":"fresh","conditionNames":["age","rows"]}]})",
       lines({"Assets", "NAME  LABELS           UPSTREAMS  AUTO SYNC",
              "a     team=core, tier  b, c       false    ", "", "Conditions", "NAME   CONDITIONS",
              "fresh  age, rows "})},
      // Missing sections are left out; other keys are ignored.
      {R"({"syncs":[{"name":"s"}],"other":[1]})", lines({"Syncs", "NAME", "s   "})},
      // JSON of another shape is refused rather than shown as nothing.
      {R"({"assets":{"name":"a"},"syncs":[{"name":"s"}]})", "error: assets: expected JSON array"},
      {R"({"assets":[],"syncs":["s"]})",
       "error: syncs: expected JSON array of objects: element 0 is a string"},
      {"[1,2]", "error: expected JSON object with assets, connections, conditions or syncs"},
      {"3", "error: expected JSON object with assets, connections, conditions or syncs"},
      {"{}", "error: expected JSON object with assets, connections, conditions or syncs"},
      {"{", "error: invalid JSON: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(outcome(ls_to_text(json)), expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::format
