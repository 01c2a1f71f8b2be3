/*
 * Checks how serve groups assets. connected_components joins Asset nodes linked by edges in either
 * direction, including through nodes of other kinds, and each case is run again with nodes and
 * edges reversed to show that input order does not change the groups. build_edge_maps is checked
 * to keep each edge, repeats included, in edge order in both directions.
 */
#include "runtime/serve/graph/asset_groups.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vrel::runtime::serve::graph {
namespace {
namespace VREL_UNITY_ID {

using compile::DependencyGraph;
using compile::GraphEdge;
using compile::GraphNode;
using Groups = std::vector<std::vector<std::string>>;

GraphNode asset(std::string name) { return {std::move(name), "Asset", {}}; }

TEST(ConnectedComponentsTest, Cases) {
  struct Case {
    const char* name;
    DependencyGraph graph;
    Groups groups;
  };
  // In the first case "B" sorts before "a" in byte order, so the group {B, b, c}, joined by c-b
  // and B-c, comes before the lone {a}.
  const Case cases[] = {
      {"groups ordered by their smallest name, names in byte order",
       {{asset("c"), asset("b"), asset("a"), asset("B")}, {{"c", "b"}, {"B", "c"}}},
       {{"B", "b", "c"}, {"a"}}},
      {"an edge through a node of another kind joins, the node is no member",
       {{asset("a"), {"x", "Other", {}}, asset("b")}, {{"a", "x"}, {"x", "b"}}},
       {{"a", "b"}}},
      {"an edge naming no node is passed over",
       {{asset("a"), asset("b")}, {{"a", "ghost"}, {"ghost", "b"}}},
       {{"a"}, {"b"}}},
      {"edge direction does not matter",
       {{asset("d"), asset("c"), asset("b"), asset("a")}, {{"a", "b"}, {"c", "b"}, {"d", "c"}}},
       {{"a", "b", "c", "d"}}},
      {"an empty graph has no group", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connected_components(c.graph), c.groups);
    // Neither the order of nodes nor that of edges changes the result.
    DependencyGraph reversed = c.graph;
    std::reverse(reversed.nodes.begin(), reversed.nodes.end());
    std::reverse(reversed.edges.begin(), reversed.edges.end());
    EXPECT_EQ(connected_components(reversed), c.groups);
  }
}

TEST(BuildEdgeMapsTest, ListsInEdgeOrderWithRepeats) {
  const std::vector<GraphEdge> edges = {{"a", "c"}, {"b", "c"}, {"a", "b"}, {"a", "c"}};
  // Edge a→c appears twice, so "c" is listed twice under "a" downstream and "a" twice under "c"
  // upstream.
  EdgeMaps maps = build_edge_maps(edges);
  EXPECT_EQ(maps.downstream, (NameLists{{"a", {"c", "b", "c"}}, {"b", {"c"}}}));
  EXPECT_EQ(maps.upstream, (NameLists{{"c", {"a", "b", "a"}}, {"b", {"a"}}}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::graph
