// The inputs of serve's controllers: one ControllerInput per connected group of selected assets,
// and the BackendStores that all controllers of a run share. Built once at start-up, on one
// thread, from values the caller owns; the stores themselves are safe for concurrent use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/compile/output.h"
#include "runtime/serve/state/asset_entry.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

// The target of this module's log events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve::controller";

// Selected asset name to its compiled YAML text.
using SelectedAssets = std::map<std::string, std::string>;

struct ControllerInput {
  // The selected, readable assets of one connected group, in name order; never empty.
  std::vector<state::AssetEntry> assets;
  // Every graph edge with an end in the group (selected or not), in file order.
  std::vector<compile::GraphEdge> edges;
  // The evaluation-cache directory; set by start-up before the controllers run.
  std::optional<std::filesystem::path> cache_dir;
  // The assets as read while the input was built, so no task reads them again; an asset
  // missing here is read by the controller.
  std::map<std::string, std::shared_ptr<const compile::CompiledAsset>> compiled = {};
};

// The threads that read the controllers' readiness flags and suspension records at start-up,
// make the calls their states ask of the suspended store, and save the flags at shutdown, by
// where the flags and records go. Each is one call per asset, side by side on the pool.
// - A bucket: one request per flag or record. At 50 ms a request, 64 threads write the flags of
//   6,400 assets within the 5 s shutdown deadline, and read them at start-up at that pace for as
//   long as the bucket answers; a flag not read or written only costs its asset a fresh
//   evaluation.
// - A local state directory: a call takes microseconds and queues on the directory, so 8 threads
//   read or write 10,000 in well under a second; more would only add their stacks and allocation
//   arenas to serve's peak memory.
// Threads start only when every one there is busy. The start-up reads are given up once the
// stores answered none of them for a few seconds (StoreSilence), the saves at their controllers'
// shutdown deadline: a call that no thread took by then is dropped as soon as one does, without
// going to the store.
inline constexpr std::size_t kReadinessThreads = 64;
inline constexpr std::size_t kLocalReadinessThreads = 8;

// One back-end serves all three for a bucket; the local back-end has one store per directory.
struct BackendStores {
  std::shared_ptr<storage::SyncLock> sync_lock;
  std::shared_ptr<storage::ReadinessStore> readiness;
  std::shared_ptr<storage::SuspendedStore> suspended;
  // The size of the run's readiness pool (above).
  std::size_t readiness_threads = kReadinessThreads;
};

// One input per connected group (in connected_components order) that holds at least one
// selected asset whose YAML parses; groups without one get no input. Never fails.
std::vector<ControllerInput> build_controller_inputs(const compile::DependencyGraph& graph,
                                                     const SelectedAssets& selected);

// The entry of a selected asset; none when it is not selected, or when its YAML does not parse
// (logged as the warning "skipping asset").
std::optional<state::AssetEntry> parse_asset_entry(const SelectedAssets& selected,
                                                   const std::string& name);

}  // namespace vrel::runtime::serve::controller
