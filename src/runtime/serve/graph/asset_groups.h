// How serve cuts the dependency graph: connected groups of assets, one per controller, and the
// upstream and downstream lists of each asset. Pure functions over values the caller owns.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/compile/graph/dependency_graph.h"

namespace vrel::runtime::serve::graph {

// The connected components of the graph with edge direction ignored. Only nodes of kind "Asset"
// are members, but edges through other nodes still join groups; edges naming no node are passed
// over. Names inside a group in byte order, groups ordered by their smallest name, so the result
// does not depend on the order of nodes or edges.
std::vector<std::vector<std::string>> connected_components(const compile::DependencyGraph& graph);

using NameLists = std::unordered_map<std::string, std::vector<std::string>>;

struct EdgeMaps {
  // Each edge's `to` appended to the list of its `from`, in edge order, repeats kept.
  NameLists downstream;
  // Each edge's `from` appended to the list of its `to`, in edge order, repeats kept.
  NameLists upstream;
};

EdgeMaps build_edge_maps(std::span<const compile::GraphEdge> edges);

}  // namespace vrel::runtime::serve::graph
