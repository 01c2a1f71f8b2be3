// The asset selector language: names, `label:` patterns, comma intersections and depth markers
// walked over a DependencyGraph. Pure computation; every map and set lives for one call, so any
// thread may call these at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/select/selector/selector.h"

namespace vrel::runtime::select {

using compile::DependencyGraph;
using compile::GraphEdge;

class SelectError {
 public:
  enum class Kind { kNotFound, kInvalid };

  SelectError() = default;
  static SelectError not_found(std::string part) {
    return SelectError(Kind::kNotFound, std::move(part));
  }
  static SelectError invalid(std::string message) {
    return SelectError(Kind::kInvalid, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The pattern part that matched nothing, or the invalid-selector message.
  const std::string& text() const { return text_; }
  // "asset '{}' not found in graph" or "invalid selector: {}".
  std::string to_string() const;

  bool operator==(const SelectError&) const = default;

 private:
  SelectError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_ = Kind::kInvalid;
  std::string text_;
};

using selector::DepthMarker;
using selector::parse_depth_marker;
using selector::ParsedSelector;

enum class Direction { kUpstream, kDownstream };

using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;
using NameSet = std::set<std::string, std::less<>>;

// selector::parse_selector with its reason as an invalid-selector error.
base::Result<ParsedSelector, SelectError> parse_selector(std::string_view selector);

// The nodes one pattern part names: an exact name, or every node matching a `label:` pattern in
// graph order. Never empty on success.
base::Result<std::vector<std::string>, SelectError> resolve_pattern(const DependencyGraph& graph,
                                                                    std::string_view part);

// Neighbour lists in edge order; the views point into `edges`.
Adjacency build_adjacency(std::span<const GraphEdge> edges, Direction direction);

// Breadth-first from `start`, adding every neighbour not yet in `result`; names already in the
// result are neither added again nor walked from.
void traverse(const Adjacency& adjacency, std::string_view start, NameSet& result,
              const DepthMarker& marker);

base::Result<NameSet, SelectError> resolve_selector(const DependencyGraph& graph,
                                                    std::string_view selector);

// The union of the selectors (every node when there is none) less every exclude's picks,
// sorted ascending. The first failing selector or exclude fails the whole selection.
base::Result<std::vector<std::string>, SelectError> select_assets(
    const DependencyGraph& graph, std::span<const std::string> selectors,
    std::span<const std::string> excludes);

}  // namespace vrel::runtime::select
