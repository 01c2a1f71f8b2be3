#include "runtime/compile/graph.h"

#include <string_view>
#include <unordered_set>

namespace vrel::runtime::compile {

base::Result<DependencyGraph, CompileError> build_graph(std::span<const ResolvedAsset> assets) {
  DependencyGraph graph;
  graph.nodes.reserve(assets.size());
  // The upstreams of the asset at hand met so far: a name listed again is the same dependency,
  // and an edge per listing would make the graph (and every reader of it) as large as the list.
  std::unordered_set<std::string_view> listed;
  for (const ResolvedAsset& asset : assets) {
    graph.nodes.push_back(GraphNode{asset.name(), "Asset", asset.metadata.labels});
    listed.clear();
    for (const std::string& upstream : asset.spec.upstreams) {
      if (listed.insert(upstream).second) graph.edges.push_back(GraphEdge{upstream, asset.name()});
    }
  }
  sort_graph(graph);
  return graph;
}

}  // namespace vrel::runtime::compile
