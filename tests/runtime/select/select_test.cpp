/*
 * Tests selector parsing and asset selection against tables. parse_selector results are flattened
 * into an "up|pattern|down" string and select_assets results into a ';'-terminated name list, so
 * every row compares one string whether the call succeeds or fails. One shared graph drives the
 * selection table, and a smaller graph shows how upstream and downstream walks of one selector
 * interact.
 */
#include "runtime/select/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel::runtime::select {
namespace {
namespace VREL_UNITY_ID {

using compile::GraphNode;

// Renders "-" for an absent marker, the count for a uint64_t value, and "inf" for any other
// present value, which is what a bare + yields in the table.
std::string marker_text(const DepthMarker& m) {
  if (!m.present()) return "-";
  if (const auto* n = std::get_if<uint64_t>(&m.value)) return std::to_string(*n);
  return "inf";
}

// Only a run of digits at either end followed by + becomes a marker: "x+a+3" keeps x+a as the
// pattern, "-1+a" and " 1+a" stay whole, "++a" strips one +, "007" reads as 7, and
// "99999999999999999999+a" reads as 0.
TEST(ParseSelectorTest, Table) {
  struct Case {
    std::string selector;
    std::string expected;  // "up|pattern|down" or the error text
  } cases[] = {
      {"a", "-|a|-"},
      {"+a", "inf|a|-"},
      {"a+", "-|a|inf"},
      {"+a+", "inf|a|inf"},
      {"2+a+1", "2|a|1"},
      {"0+a", "0|a|-"},
      {"007+a", "7|a|-"},
      {"1+2+3", "1|2|3"},
      {"a+b", "-|a+b|-"},
      {"a+b+", "-|a+b|inf"},
      {"x+a+3", "-|x+a|3"},
      {"++a", "inf|+a|-"},
      {"+a,b+", "inf|a,b|inf"},
      {"label:tier=1+", "-|label:tier=1|inf"},
      {"99999999999999999999+a", "0|a|-"},
      {"-1+a", "-|-1+a|-"},
      {" 1+a", "-| 1+a|-"},
      {"+", "invalid selector: selector pattern must not be empty"},
      {"++", "invalid selector: selector pattern must not be empty"},
      {"3+", "invalid selector: selector pattern must not be empty"},
      {"", "invalid selector: selector pattern must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto parsed = parse_selector(c.selector);
    std::string got = parsed.ok() ? marker_text(parsed->upstream) + "|" + parsed->pattern + "|" +
                                        marker_text(parsed->downstream)
                                  : parsed.error().to_string();
    EXPECT_EQ(got, c.expected);
  }
}

// raw -> stg -> mart -> report, raw -> side; labels on some nodes. Nodes and edges in the
// sorted order a compile writes.
DependencyGraph pipeline() {
  // " stg" with its leading space is a separate asset with no edges, showing that names are
  // matched exactly.
  DependencyGraph g;
  g.nodes = {GraphNode{"mart", "Asset", {{"team", "data"}, {"tier", "1"}}},
             GraphNode{"raw", "Asset", {{"team", "ingest"}, {"x", "a=b"}}},
             GraphNode{"report", "Asset", {{"team", "data"}, {"tier", ""}}},
             GraphNode{"side", "Asset", {}},
             GraphNode{"stg", "Asset", {{"team", "data"}}},
             GraphNode{" stg", "Asset", {}}};
  // Each pair is (upstream, downstream), so "+mart" reaches stg and then raw.
  g.edges = {{"mart", "report"}, {"raw", "side"}, {"raw", "stg"}, {"stg", "mart"}};
  return g;
}

std::string outcome(const DependencyGraph& g, std::vector<std::string> selectors,
                    std::vector<std::string> excludes = {}) {
  auto r = select_assets(g, selectors, excludes);
  if (!r.ok()) return r.error().to_string();
  std::string out;
  for (const auto& n : r.value()) out += n + ";";
  return out;
}

// With no selectors, every node is selected. Comma parts intersect, so "label:team=data,stg" gives
// only stg and "mart,raw" gives nothing. label:team matches any value, while label:tier= matches
// only the empty one.
TEST(SelectAssetsTest, Table) {
  const DependencyGraph g = pipeline();
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> excludes;
    std::string expected;
  } cases[] = {
      {{}, {}, " stg;mart;raw;report;side;stg;"},
      {{}, {"+stg"}, " stg;mart;report;side;"},
      {{"stg"}, {}, "stg;"},
      {{"0+stg+0"}, {}, "stg;"},
      {{"1+mart"}, {}, "mart;stg;"},
      {{"+mart"}, {}, "mart;raw;stg;"},
      {{"stg+"}, {}, "mart;report;stg;"},
      {{"stg+1"}, {}, "mart;stg;"},
      {{"+stg+"}, {}, "mart;raw;report;stg;"},
      {{"raw+", "stg"}, {}, "mart;raw;report;side;stg;"},
      {{"report", "mart", "report"}, {}, "mart;report;"},
      {{"99999999999999999999+mart"}, {}, "mart;"},
      {{"label:team=data"}, {}, "mart;report;stg;"},
      {{"label:team"}, {}, "mart;raw;report;stg;"},
      {{"label:tier="}, {}, "report;"},
      {{"label:x=a=b"}, {}, "raw;"},
      {{"label:team=data,stg"}, {}, "stg;"},
      {{"label:team=data,label:tier"}, {}, "mart;report;"},
      {{"mart,raw"}, {}, ""},
      {{" stg"}, {}, " stg;"},
      {{"Label:team"}, {}, "asset 'Label:team' not found in graph"},
      {{"label:tier=1+"}, {}, "mart;report;"},
      {{"stg"}, {"nope"}, "asset 'nope' not found in graph"},
      {{"mart,missing"}, {}, "asset 'missing' not found in graph"},
      {{"missing,mart"}, {}, "asset 'missing' not found in graph"},
      {{"label:team=nobody"}, {}, "asset 'label:team=nobody' not found in graph"},
      {{"label:"}, {}, "invalid selector: label selector must not be empty"},
      {{""}, {}, "invalid selector: selector must not be empty"},
      {{"a,"}, {}, "invalid selector: selector must not contain empty parts"},
      {{",a"}, {}, "invalid selector: selector must not contain empty parts"},
      {{"a,,b"}, {}, "invalid selector: selector must not contain empty parts"},
      {{"stg", "+"}, {}, "invalid selector: selector pattern must not be empty"},
      // The first failure wins: selectors before excludes, left to right.
      {{"x1"}, {"x2"}, "asset 'x1' not found in graph"},
      {{"stg"}, {"", "x2"}, "invalid selector: selector must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selectors) + " - " +
                 ::testing::PrintToString(c.excludes));
    EXPECT_EQ(outcome(g, c.selectors, c.excludes), c.expected);
  }
}

TEST(SelectAssetsTest, WalksShareTheSelectorsResultSet) {
  // Edges B->X, X->A, X->Y in this file order; A listed before B; A and B labelled t.
  DependencyGraph g;
  g.nodes = {GraphNode{"A", "Asset", {{"t", ""}}}, GraphNode{"B", "Asset", {{"t", ""}}},
             GraphNode{"X", "Asset", {}}, GraphNode{"Y", "Asset", {}}};
  g.edges = {{"B", "X"}, {"X", "A"}, {"X", "Y"}};
  // A and B match the label. The downstream walk from B does not go past X to Y, because X is
  // already in the set the walks share. "B+" alone walks from B through X to Y.
  EXPECT_EQ(outcome(g, {"+label:t+"}), "A;B;X;");
  EXPECT_EQ(outcome(g, {"B+"}), "A;B;X;Y;");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::select
