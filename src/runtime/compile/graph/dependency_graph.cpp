/*
 * Orders, checks, writes and reads the dependency graph stored as graph.json. sort_graph puts
 * nodes in order by name and edges by their from and then their to, the order write_graph_json
 * emits them in. The json_record descriptions let read_graph_json parse the same shape back.
 * collect_cycle_errors peels the graph from its roots and reports every node that cannot be
 * peeled.
 */
#include "runtime/compile/graph/dependency_graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace vrel::runtime::compile {

namespace json = base::json;

constexpr auto json_record(json::Tag<GraphNode>) {
  return json::record<GraphNode>("struct GraphNode", json::field("name", &GraphNode::name),
                                 json::field("kind", &GraphNode::kind),
                                 json::defaulted("labels", &GraphNode::labels));
}
constexpr auto json_record(json::Tag<GraphEdge>) {
  return json::record<GraphEdge>("struct GraphEdge", json::field("from", &GraphEdge::from),
                                 json::field("to", &GraphEdge::to));
}
constexpr auto json_record(json::Tag<DependencyGraph>) {
  return json::record<DependencyGraph>("struct DependencyGraph",
                                       json::field("nodes", &DependencyGraph::nodes),
                                       json::field("edges", &DependencyGraph::edges));
}

void sort_graph(DependencyGraph& graph) {
  // Stable sorts keep nodes with the same name, and identical edges, in the order they were built.
  std::stable_sort(graph.nodes.begin(), graph.nodes.end(),
                   [](const GraphNode& a, const GraphNode& b) { return a.name < b.name; });
  std::stable_sort(graph.edges.begin(), graph.edges.end(),
                   [](const GraphEdge& a, const GraphEdge& b) {
                     if (a.from != b.from) return a.from < b.from;
                     return a.to < b.to;
                   });
}

// Repeatedly removes names with no incoming edges. A name whose count never reaches zero lies on a
// cycle or downstream of one, and each gets its own Cycle error, sorted by name. For example, with
// nodes a, b and c and edges a→b, b→a and b→c, no node starts at zero, so all three are reported.
std::vector<CompileError> collect_cycle_errors(const DependencyGraph& graph) {
  struct Entry {
    size_t in_degree = 0;
    std::vector<std::string_view> dependents;
  };
  std::unordered_map<std::string_view, Entry> table;
  table.reserve(graph.nodes.size());
  // try_emplace keeps one entry for a node name that appears more than once.
  for (const GraphNode& node : graph.nodes) table.try_emplace(node.name);
  for (const GraphEdge& edge : graph.edges) {
    auto from = table.find(edge.from);
    auto to = table.find(edge.to);
    // An edge naming a node that is not in the graph is skipped, so it neither counts toward an
    // in-degree nor creates a cycle.
    if (from == table.end() || to == table.end()) continue;
    from->second.dependents.push_back(edge.to);
    ++to->second.in_degree;
  }
  std::deque<std::string_view> queue;
  for (const auto& [name, entry] : table) {
    if (entry.in_degree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string_view name = queue.front();
    queue.pop_front();
    for (std::string_view d : table.find(name)->second.dependents) {
      Entry& dependent = table.find(d)->second;
      if (--dependent.in_degree == 0) queue.push_back(d);
    }
  }
  std::vector<std::string_view> left;
  for (const auto& [name, entry] : table) {
    if (entry.in_degree > 0) left.push_back(name);
  }
  // The names are sorted because unordered_map iteration order is unspecified; without the sort
  // the errors could come out in a different order each run.
  std::sort(left.begin(), left.end());
  std::vector<CompileError> errors;
  errors.reserve(left.size());
  for (std::string_view name : left) errors.emplace_back(Cycle{std::string(name)});
  return errors;
}

namespace {

// A JSON string; names reach here as valid UTF-8 (they were read from YAML or from an earlier
// graph), anything else goes through the general writer, which replaces invalid bytes.
void append_string(std::string& out, std::string_view text) {
  if (base::find_invalid_utf8(text)) {
    out += json::dump_compact(nlohmann::json(std::string(text)));
    return;
  }
  json::append_string(out, text);
}

void append_member(std::string& out, std::string_view indent, std::string_view key,
                   std::string_view value) {
  out += indent;
  append_string(out, key);
  out += ": ";
  append_string(out, value);
}

}  // namespace

// Written by hand in the layout of the state-file writer: building a JSON value of a large graph
// first costs more than the rest of writing the target.
std::string write_graph_json(const DependencyGraph& graph) {
  // Each array opens with "[" at its first element and closes after its last, so an empty list
  // needs its own "[]". One node gives "[\n    {\n ... \n    }\n  ]".
  std::string out = "{\n  \"nodes\": ";
  if (graph.nodes.empty()) out += "[]";
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const GraphNode& node = graph.nodes[i];
    out += i == 0 ? "[\n    {\n" : ",\n    {\n";
    append_member(out, "      ", "name", node.name);
    out += ",\n";
    append_member(out, "      ", "kind", node.kind);
    // Empty labels are left out, and the defaulted reader field turns their absence back into an
    // empty map.
    if (!node.labels.empty()) {
      out += ",\n      \"labels\": {\n";
      bool first = true;
      for (const auto& [key, value] : node.labels) {
        if (!first) out += ",\n";
        first = false;
        append_member(out, "        ", key, value);
      }
      out += "\n      }";
    }
    out += "\n    }";
    if (i + 1 == graph.nodes.size()) out += "\n  ]";
  }
  out += ",\n  \"edges\": ";
  if (graph.edges.empty()) out += "[]";
  for (size_t i = 0; i < graph.edges.size(); ++i) {
    out += i == 0 ? "[\n    {\n" : ",\n    {\n";
    append_member(out, "      ", "from", graph.edges[i].from);
    out += ",\n";
    append_member(out, "      ", "to", graph.edges[i].to);
    out += "\n    }";
    if (i + 1 == graph.edges.size()) out += "\n  ]";
  }
  out += "\n}";
  return out;
}

// Parses with the record descriptions above, so text from write_graph_json reads back into the
// same nodes and edges.
base::Result<DependencyGraph, json::JsonError> read_graph_json(std::string_view text) {
  return json::read_text<DependencyGraph>(text);
}

}  // namespace vrel::runtime::compile
