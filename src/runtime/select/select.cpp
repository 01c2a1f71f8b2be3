/*
 * Resolves selector strings to sets of asset names over a DependencyGraph. resolve_selector parses
 * the markers, splits the pattern on commas, intersects the names each part resolves to, then
 * walks upstream and downstream edges from every match with traverse; select_assets unions the
 * selectors and removes the excludes. Adjacency maps hold views into the graph's edge strings, so
 * they must not outlive the graph, and NameSet's transparent comparator lets traverse look names
 * up by view.
 */
#include "runtime/select/select.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::select {

using base::Err;
using base::Result;

namespace {

constexpr std::string_view kLabelPrefix = "label:";

}  // namespace

std::string SelectError::to_string() const {
  // A not-found part is quoted; an invalid-selector text is a message and goes in as is.
  if (kind_ == Kind::kNotFound) {
    return fmt::format("asset {} not found in graph",
                       base::quote_found(text_, base::Marks::kSingle));
  }
  return fmt::format("invalid selector: {}", text_);
}

Result<ParsedSelector, SelectError> parse_selector(std::string_view selector) {
  auto parsed = selector::parse_selector(selector);
  if (!parsed.ok()) return Err{SelectError::invalid(std::move(parsed).error())};
  return std::move(parsed).value();
}

Result<std::vector<std::string>, SelectError> resolve_pattern(const DependencyGraph& graph,
                                                              std::string_view part) {
  std::vector<std::string> names;
  // label:key matches every node that has the key; label:key=value also needs the value to be
  // equal. Only the first '=' splits, so label:a=b=c looks for key a with value b=c.
  if (part.starts_with(kLabelPrefix)) {
    std::string_view query = part.substr(kLabelPrefix.size());
    if (query.empty()) return Err{SelectError::invalid("label selector must not be empty")};
    size_t eq = query.find('=');
    std::string_view key = eq == std::string_view::npos ? query : query.substr(0, eq);
    for (const auto& node : graph.nodes) {
      auto it = node.labels.find(std::string(key));
      if (it == node.labels.end()) continue;
      if (eq != std::string_view::npos && it->second != query.substr(eq + 1)) continue;
      names.push_back(node.name);
    }
    // A label query matching no node is reported as not found with the whole part, prefix
    // included.
    if (names.empty()) return Err{SelectError::not_found(std::string(part))};
    return names;
  }
  // Exact, case-sensitive name match; the first hit ends the scan, so the result holds a single
  // entry.
  for (const auto& node : graph.nodes) {
    if (node.name == part) return std::vector<std::string>{std::string(part)};
  }
  return Err{SelectError::not_found(std::string(part))};
}

Adjacency build_adjacency(std::span<const GraphEdge> edges, Direction direction) {
  Adjacency adjacency;
  // The edge count is an upper bound on the number of distinct keys.
  adjacency.reserve(edges.size());
  for (const GraphEdge& edge : edges) {
    if (direction == Direction::kDownstream) {
      // Downstream maps each edge's from to its to; upstream maps the to back to the from, so one
      // traverse serves both sides.
      adjacency[edge.from].push_back(edge.to);
    } else {
      adjacency[edge.to].push_back(edge.from);
    }
  }
  return adjacency;
}

void traverse(const Adjacency& adjacency, std::string_view start, NameSet& result,
              const DepthMarker& marker) {
  // No marker on this side: nothing beyond the start is added.
  if (!marker.present()) return;
  // Null for an unlimited marker, so the walk then runs until no new names turn up.
  const uint64_t* limit = std::get_if<uint64_t>(&marker.value);
  std::deque<std::pair<std::string_view, uint64_t>> queue;
  queue.emplace_back(start, 0);
  while (!queue.empty()) {
    auto [name, distance] = queue.front();
    queue.pop_front();
    // A name at the limit is not expanded. With 1+x, x sits at distance 0 and is expanded, its
    // parents enter at distance 1 and are not; with a limit of 0, as for a count past 64 bits,
    // nothing is added.
    if (limit != nullptr && distance >= *limit) continue;
    auto it = adjacency.find(name);
    if (it == adjacency.end()) continue;
    for (std::string_view neighbour : it->second) {
      // Looked up first: most neighbours of a dense graph are in the result already.
      auto at = result.lower_bound(neighbour);
      // Because the start is inserted before traverse is called, this check also ends the walk on
      // cyclic edges.
      if (at != result.end() && *at == neighbour) continue;
      // The lower_bound position is the exact insertion point, so the hinted insert is amortised
      // constant.
      result.emplace_hint(at, neighbour);
      queue.emplace_back(neighbour, distance + 1);
    }
  }
}

Result<NameSet, SelectError> resolve_selector(const DependencyGraph& graph,
                                              std::string_view selector) {
  // Rejected before parsing, with a message of its own.
  if (selector.empty()) return Err{SelectError::invalid("selector must not be empty")};
  ParsedSelector parsed = VREL_TRY(parse_selector(selector));

  std::vector<std::string_view> parts;
  std::string_view pattern = parsed.pattern;
  // Splits on every comma; "a,,b" or a trailing comma yields an empty part and fails the whole
  // selector.
  for (size_t begin = 0;;) {
    size_t comma = pattern.find(',', begin);
    std::string_view part = pattern.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (part.empty()) return Err{SelectError::invalid("selector must not contain empty parts")};
    parts.push_back(part);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }

  std::vector<std::string> matched = VREL_TRY(resolve_pattern(graph, parts.front()));
  // Each later part must resolve on its own, yet the intersection may end empty without error:
  // "label:team=data,orders" keeps orders only when it also carries team=data.
  if (parts.size() > 1) {
    std::sort(matched.begin(), matched.end());
    // Deduplicated once here; set_intersection keeps each name at most as often as in matched, so
    // later results stay unique.
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    for (size_t i = 1; i < parts.size(); ++i) {
      std::vector<std::string> other = VREL_TRY(resolve_pattern(graph, parts[i]));
      std::sort(other.begin(), other.end());
      std::vector<std::string> both;
      std::set_intersection(matched.begin(), matched.end(), other.begin(), other.end(),
                            std::back_inserter(both));
      matched = std::move(both);
    }
  }

  Adjacency upstream, downstream;
  // Each adjacency is built only for a side that has a marker, and once per selector rather than
  // once per match.
  if (parsed.upstream.present()) upstream = build_adjacency(graph.edges, Direction::kUpstream);
  if (parsed.downstream.present()) {
    downstream = build_adjacency(graph.edges, Direction::kDownstream);
  }
  NameSet result;
  // Every match is in the result even with no edges; its relatives join through traverse.
  for (const std::string& name : matched) {
    result.insert(name);
    traverse(upstream, name, result, parsed.upstream);
    traverse(downstream, name, result, parsed.downstream);
  }
  return result;
}

Result<std::vector<std::string>, SelectError> select_assets(const DependencyGraph& graph,
                                                            std::span<const std::string> selectors,
                                                            std::span<const std::string> excludes) {
  NameSet picked;
  // No selectors means every node, so excludes alone subtract from the whole graph.
  if (selectors.empty()) {
    for (const auto& node : graph.nodes) picked.insert(node.name);
  } else {
    for (const std::string& selector : selectors) {
      NameSet one = VREL_TRY(resolve_selector(graph, selector));
      // merge moves across only the names not already in picked; duplicates stay in one and are
      // discarded with it.
      picked.merge(one);
    }
  }
  for (const std::string& exclude : excludes) {
    // An exclude is resolved on its own against the whole graph, so one matching nothing fails the
    // selection even though it would remove nothing.
    NameSet gone = VREL_TRY(resolve_selector(graph, exclude));
    for (const std::string& name : gone) picked.erase(name);
  }
  return std::vector<std::string>(picked.begin(), picked.end());
}

}  // namespace vrel::runtime::select
