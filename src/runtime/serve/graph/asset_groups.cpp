/*
 * Groups the dependency graph's asset nodes into connected components and builds each name's
 * upstream and downstream lists. connected_components gives each node a number by name and joins
 * the two ends of each edge in a union-find. It then buckets Asset nodes by their root and sorts
 * names inside and across the groups, so the result does not depend on input order.
 */
#include "runtime/serve/graph/asset_groups.h"

#include <algorithm>
#include <cstddef>
#include <map>

namespace vrel::runtime::serve::graph {
namespace {

// Union-find over node numbers with path halving.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t size) : parent_(size) {
    for (std::size_t i = 0; i < size; ++i) parent_[i] = i;
  }

  std::size_t find(std::size_t node) {
    while (parent_[node] != node) {
      // Path halving: each visited node is pointed at its grandparent, which shortens later finds.
      parent_[node] = parent_[parent_[node]];
      node = parent_[node];
    }
    return node;
  }

  // The representative of `from` becomes the parent of the representative of `to`.
  void join(std::size_t from, std::size_t to) {
    std::size_t from_root = find(from);
    std::size_t to_root = find(to);
    if (from_root != to_root) parent_[to_root] = from_root;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

std::vector<std::vector<std::string>> connected_components(const compile::DependencyGraph& graph) {
  std::unordered_map<std::string, std::size_t> number;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    // When a name repeats, it keeps the number of its last node, so edges naming it join only that
    // node.
    number.insert_or_assign(graph.nodes[i].name, i);
  }
  DisjointSets sets(graph.nodes.size());
  for (const auto& edge : graph.edges) {
    auto from = number.find(edge.from);
    auto to = number.find(edge.to);
    if (from == number.end() || to == number.end()) continue;
    sets.join(from->second, to->second);
  }

  std::map<std::size_t, std::vector<std::string>> by_root;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    if (graph.nodes[i].kind != "Asset") continue;
    by_root[sets.find(i)].push_back(graph.nodes[i].name);
  }
  std::vector<std::vector<std::string>> groups;
  groups.reserve(by_root.size());
  for (auto& [root, names] : by_root) {
    std::sort(names.begin(), names.end());
    groups.push_back(std::move(names));
  }
  // Each bucket came from a push_back, so front() always exists and is the group's smallest name
  // after the sort above.
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return groups;
}

EdgeMaps build_edge_maps(std::span<const compile::GraphEdge> edges) {
  EdgeMaps maps;
  for (const auto& edge : edges) {
    maps.downstream[edge.from].push_back(edge.to);
    maps.upstream[edge.to].push_back(edge.from);
  }
  return maps;
}

}  // namespace vrel::runtime::serve::graph
