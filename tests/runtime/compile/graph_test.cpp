/*
 * Tests building the dependency graph from resolved assets, its JSON writer and reader, and the
 * cycle check. Assets come from compact "name:up1,up2" specs parsed by a helper, and cycle errors
 * are reduced to their quoted asset names so each case compares one string.
 */
#include "runtime/compile/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "runtime/compile/graph/dependency_graph.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

// Assets as "name:up1,up2".
std::vector<ResolvedAsset> assets(const std::vector<std::string>& specs) {
  // Parses each spec: the name is everything before the first colon; with no colon there are no
  // upstreams. "b:a,c,a" gives name b with upstreams a, c, a, duplicates kept; a trailing comma
  // adds no empty upstream.
  std::vector<ResolvedAsset> out;
  for (const std::string& spec : specs) {
    ResolvedAsset& asset = out.emplace_back();
    size_t colon = spec.find(':');
    asset.metadata.name = spec.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : spec.substr(colon + 1);
    for (size_t begin = 0; begin < rest.size();) {
      size_t comma = rest.find(',', begin);
      if (comma == std::string::npos) comma = rest.size();
      asset.spec.upstreams.push_back(rest.substr(begin, comma - begin));
      begin = comma + 1;
    }
  }
  return out;
}

std::string cycles(const std::vector<std::string>& specs) {
  std::string out;
  // The graph build is assumed to succeed; the fixed message prefix is cut off, so "dependency
  // cycle detected involving 'a'" becomes "'a' ".
  for (const auto& e : collect_cycle_errors(*build_graph(assets(specs)))) {
    out += e.to_string().substr(std::string("dependency cycle detected involving ").size()) + " ";
  }
  return out;
}

TEST(BuildGraphTest, SortsBytewiseWithOneEdgePerPair) {
  // The input holds a repeated upstream (a twice in b), a self-reference written twice (c:c,c) and
  // names that differ only in case.
  auto input = assets({"b:a,c,a", "a", "B:b", "ab:b", "c:c,c"});
  input[0].metadata.labels = {{"z", "1"}, {"a", "2"}};
  DependencyGraph graph = *build_graph(input);
  std::vector<std::string> nodes;
  for (const auto& n : graph.nodes) nodes.push_back(n.name + "/" + n.kind);
  // Nodes are sorted bytewise, so upper-case "B" (0x42) comes before every lower-case name.
  EXPECT_EQ(nodes,
            (std::vector<std::string>{"B/Asset", "a/Asset", "ab/Asset", "b/Asset", "c/Asset"}));
  // Edges run upstream to downstream, sorted by (from, to), with one edge per pair: b's two a's
  // give one a->b, and c's two self-references give one c->c, which is kept.
  EXPECT_EQ(graph.edges,
            (std::vector<GraphEdge>{{"a", "b"}, {"b", "B"}, {"b", "ab"}, {"c", "b"}, {"c", "c"}}));
  // The exact layout: two-space indent, and no labels key for a node without labels.
  EXPECT_EQ(
      write_graph_json(*build_graph(assets({"b:a"}))),
      "{\n  \"nodes\": [\n    {\n      \"name\": \"b\",\n      \"kind\": \"Asset\"\n"
      "    }\n  ],\n  \"edges\": [\n    {\n      \"from\": \"a\",\n      \"to\": \"b\"\n    }\n"
      "  ]\n}");
  // Labels come out sorted by key although "z" was set before "a".
  EXPECT_NE(write_graph_json(graph).find(
                "\"labels\": {\n        \"a\": \"2\",\n        \"z\": \"1\"\n      }"),
            std::string::npos);
  // Writing then reading gives back an equal graph.
  auto back = read_graph_json(write_graph_json(graph));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, graph);
}

// Compares the hand-written writer with nlohmann ordered_json dumped by dump_state over edge
// cases: an empty graph, nodes with no edges, edges naming no node, quotes, backslashes, control
// characters, multibyte UTF-8, an empty label key, and a byte that is not valid UTF-8.
TEST(GraphJsonTest, WriterMatchesTheStateFileLayout) {
  // The reference layout: the general JSON writer over the same value.
  auto reference = [](const DependencyGraph& g) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& n : g.nodes) {
      nlohmann::ordered_json o = {{"name", n.name}, {"kind", n.kind}};
      // The reference omits empty labels too, matching the writer's layout.
      if (!n.labels.empty()) {
        nlohmann::ordered_json labels = nlohmann::ordered_json::object();
        for (const auto& [k, v] : n.labels) labels[k] = v;
        o["labels"] = labels;
      }
      nodes.push_back(o);
    }
    nlohmann::ordered_json edges = nlohmann::ordered_json::array();
    for (const auto& e : g.edges) edges.push_back({{"from", e.from}, {"to", e.to}});
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["nodes"] = nodes;
    root["edges"] = edges;
    return base::json::dump_state(root);
  };
  const std::string odd =
      std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xc3\xa9\xf0\x9f\x98\x80";
  DependencyGraph graphs[] = {
      {},
      {{GraphNode{"a", "Asset", {}}}, {}},
      {{}, {GraphEdge{"a", "b"}}},
      {{GraphNode{odd, odd, {{odd, odd}, {"", ""}}}, GraphNode{"b", "Asset", {{"k", "v"}}}},
       {GraphEdge{odd, "b"}, GraphEdge{"b", odd}}},
      {{GraphNode{"bad\xff", "Asset", {}}}, {}},
  };
  for (const DependencyGraph& g : graphs) {
    EXPECT_EQ(write_graph_json(g), reference(g));
  }
}

// Cases: a repeated upstream alone is no cycle; a self-loop reports its member. With a<->b a cycle
// and c depending on b, c is reported but d, upstream of a, is not. In the x-y-z cycle, w and v
// lie downstream and are reported, while isolated u is not. Names come out sorted.
TEST(CycleCheckTest, ReportsMembersAndEverythingBelow) {
  struct Case {
    std::vector<std::string> assets;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"a", "b:a,a"}, ""},
      {{"a:a"}, "'a' "},
      {{"a:b,d", "b:a", "c:b", "d"}, "'a' 'b' 'c' "},
      {{"x:y", "y:z", "z:x", "w:z", "v:w", "u"}, "'v' 'w' 'x' 'y' 'z' "},
      // An upstream that is no node (it failed resolution) is left out.
      {{"a:gone", "b:a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.assets));
    EXPECT_EQ(cycles(c.assets), c.expected);
  }
}

// The reader accepts any field order, unknown fields and a positional array form for nodes and
// edges; errors name the field and the line and column where they were found, and a null labels
// value is rejected.
TEST(GraphJsonTest, Reader) {
  struct Case {
    std::string text;
    std::string expected;  // "nodes/edges" or the error
  } cases[] = {
      {R"({"nodes": [], "edges": []})", "0/0"},
      {R"( {"edges": [{"to": "b", "from": "a", "x": {"y": [1]}}], "nodes": [{"name": "a",
           "kind": "Other", "labels": {"k": "v"}}], "extra": null} )",
       "1/1"},
      {R"([[["a", "Asset"], ["b", "Asset", {"k": "v"}]], [["a", "b"]]])", "2/1"},
      {R"({"nodes": []})", "missing field `edges` at line 1 column 13"},
      {R"({"nodes": [], "nodes": [], "edges": []})", "duplicate field `nodes` at line 1 column 21"},
      {R"({"nodes": [{"name": "a"}], "edges": []})", "missing field `kind` at line 1 column 24"},
      {R"({"nodes": [{"name": "a", "kind": "A", "labels": null}], "edges": []})", "error"},
      {R"({"nodes": [1], "edges": []})", "error"},
      {R"({"nodes": [], "edges": [["a"]]})", "error"},
      {R"({"nodes": [], "edges": []} x)", "error"},
      {"not json", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto graph = read_graph_json(c.text);
    std::string got =
        graph.ok() ? std::to_string(graph->nodes.size()) + "/" + std::to_string(graph->edges.size())
                   : graph.error().to_string();
    // For the "error" cases only the failure is checked, not its text.
    if (c.expected == "error") {
      EXPECT_FALSE(graph.ok()) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // The type mismatch names the expected struct, and a short edge array names the element count it
  // needed.
  auto wrong = read_graph_json(R"({"nodes": [1], "edges": []})");
  EXPECT_NE(wrong.error().to_string().find("struct GraphNode"), std::string::npos);
  auto short_edge = read_graph_json(R"({"nodes": [], "edges": [["a"]]})");
  EXPECT_NE(short_edge.error().to_string().find("struct GraphEdge with 2 elements"),
            std::string::npos);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
