#include "runtime/serve/controller/controller_input.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <unordered_map>

#include "base/log.h"
#include "runtime/compile/output.h"
#include "runtime/serve/graph/asset_groups.h"

namespace vrel::runtime::serve::controller {
namespace {

using duration::Duration;

// The smallest interval of any condition of any onDrift entry; conditions without one do not
// count.
std::optional<Duration> smallest_interval(const compile::CompiledAsset& asset) {
  std::optional<Duration> smallest;
  for (const auto& entry : asset.spec.on_drift) {
    for (const auto& condition : entry.conditions) {
      const Duration* interval = condition.interval();
      if (interval == nullptr) continue;
      if (!smallest || std::tuple(interval->secs(), interval->subsec_nanos()) <
                           std::tuple(smallest->secs(), smallest->subsec_nanos())) {
        smallest = *interval;
      }
    }
  }
  return smallest;
}

// parse_asset_entry, also handing back the asset it read.
std::optional<state::AssetEntry> read_asset_entry(
    const SelectedAssets& selected, const std::string& name,
    std::shared_ptr<const compile::CompiledAsset>* compiled) {
  auto found = selected.find(name);
  if (found == selected.end()) return std::nullopt;
  auto asset = compile::read_compiled_asset(found->second);
  if (!asset.ok()) {
    base::log_warn(kLogTarget, "skipping asset",
                   {base::found_field("asset", name), {"error", asset.error().to_string()}});
    return std::nullopt;
  }
  state::AssetEntry entry;
  entry.name = name;
  entry.yaml = found->second;
  if (auto interval = smallest_interval(*asset)) entry.interval = interval->to_nanos_saturating();
  entry.auto_sync = asset->spec.auto_sync;
  entry.has_on_drift = !asset->spec.on_drift.empty();
  if (compiled != nullptr) {
    *compiled = std::make_shared<const compile::CompiledAsset>(std::move(*asset));
  }
  return entry;
}

}  // namespace

std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const SelectedAssets& selected) {
  // The positions of the edges at each name, so that a group looks at its own edges only.
  std::unordered_map<std::string, std::vector<std::size_t>> edges_at;
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    edges_at[graph.edges[i].from].push_back(i);
    edges_at[graph.edges[i].to].push_back(i);
  }
  std::vector<ControllerInput> inputs;
  for (const auto& component : graph::connected_components(graph)) {
    ControllerInput input;
    for (const auto& name : component) {
      std::shared_ptr<const compile::CompiledAsset> compiled;
      if (auto entry = read_asset_entry(selected, name, &compiled)) {
        input.compiled.emplace(name, std::move(compiled));
        input.assets.push_back(std::move(*entry));
      }
    }
    // A group with nothing to serve gets no controller and so counts against no limit.
    if (input.assets.empty()) continue;
    std::vector<std::size_t> positions;
    for (const auto& name : component) {
      auto found = edges_at.find(name);
      if (found != edges_at.end()) {
        positions.insert(positions.end(), found->second.begin(), found->second.end());
      }
    }
    // In file order, each edge once even when both its ends are members.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (std::size_t i : positions) input.edges.push_back(graph.edges[i]);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::optional<state::AssetEntry> parse_asset_entry(const SelectedAssets& selected,
                                                   const std::string& name) {
  return read_asset_entry(selected, name, nullptr);
}

}  // namespace vrel::runtime::serve::controller
