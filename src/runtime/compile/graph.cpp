#include "runtime/compile/graph.h"

namespace vrel::runtime::compile {

base::Result<DependencyGraph, CompileError> build_graph(std::span<const ResolvedAsset> assets) {
  DependencyGraph graph;
  graph.nodes.reserve(assets.size());
  for (const ResolvedAsset& asset : assets) {
    graph.nodes.push_back(GraphNode{asset.name(), "Asset", asset.metadata.labels});
    for (const std::string& upstream : asset.spec.upstreams) {
      graph.edges.push_back(GraphEdge{upstream, asset.name()});
    }
  }
  sort_graph(graph);
  return graph;
}

}  // namespace vrel::runtime::compile
