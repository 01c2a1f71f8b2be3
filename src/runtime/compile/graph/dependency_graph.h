// DependencyGraph: which compiled asset depends on which, as stored in `graph.json`, with its
// cycle check and its JSON writer and reader. Plain values owned by the caller; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/result.h"
#include "runtime/compile/error/error.h"

namespace vrel::runtime::compile {

struct GraphNode {
  std::string name;
  // Always "Asset" when built; readers take any text.
  std::string kind;
  std::map<std::string, std::string> labels;

  bool operator==(const GraphNode&) const = default;
};

// `from` is the upstream asset, `to` the asset that lists it.
struct GraphEdge {
  std::string from;
  std::string to;

  bool operator==(const GraphEdge&) const = default;
};

struct DependencyGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  bool operator==(const DependencyGraph&) const = default;
};

// Sorts nodes by name and edges by (from, to), byte-wise and stable: the order of `graph.json`.
void sort_graph(DependencyGraph& graph);

// One Cycle error per node on or downstream of a cycle, in ascending name order; empty when the
// graph has none. Edges whose ends are not both nodes (an upstream that failed resolution) are
// left out, since such an asset can be on no cycle that this compile could report usefully.
std::vector<CompileError> collect_cycle_errors(const DependencyGraph& graph);

// The `graph.json` text: two-space indentation, `labels` only when not empty, no final newline.
std::string write_graph_json(const DependencyGraph& graph);

// Reads a `graph.json` text strictly (exact keys in any order, unknown keys skipped, repeated
// keys refused, records also as arrays of their values). Order and content are not checked.
base::Result<DependencyGraph, base::json::JsonError> read_graph_json(std::string_view text);

}  // namespace vrel::runtime::compile
