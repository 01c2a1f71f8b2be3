// Compile and selection on generated workspaces of 1,000 and 10,000 assets, each with its own
// Conditions and Sync, up to three upstreams and labels. Targets: 10,000 assets compile in under
// a second, a `+name+` selection takes under 20 ms, and the 10,000/1,000 ratio stays under 12.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "runtime/select/select.h"

namespace {

namespace fs = std::filesystem;
namespace compile = vrel::runtime::compile;

std::string asset_files(int i) {
  std::string upstreams;
  for (int back : {1, 7, 31}) {
    if (i - back < 0) continue;
    upstreams += fmt::format("{}asset_{}", upstreams.empty() ? "" : ", ", i - back);
  }
  return fmt::format(
      "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: asset_{0}\n  labels:\n"
      "    team: team_{1}\n    tier: gold\nspec:\n  upstreams: [{2}]\n  modelName: model_{0}\n"
      "  onDrift:\n  - conditions: fresh_{0}\n    sync: rebuild_{0}\n    with:\n"
      "      table: t_{0}\n"
      "---\napiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata:\n  name: fresh_{0}\n"
      "spec:\n  - type: Freshness\n    name: age\n    maxAge: 1h\n    interval: 10m\n"
      "  - type: Command\n    name: probe\n    run: [./probe.sh, '{{{{ sync.table }}}}']\n"
      "---\napiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: rebuild_{0}\n"
      "spec:\n  run:\n    type: Command\n    args: [dbt, run, --select, '{{{{ asset.modelName "
      "}}}}']\n"
      "    env:\n      TARGET: prod\n",
      i, i % 10, upstreams);
}

// Workspaces below the system's temp directory, made once per size and removed at the end.
std::map<int, fs::path> made;

const fs::path& workspace(int assets) {
  auto it = made.find(assets);
  if (it != made.end()) return it->second;
  fs::path root =
      fs::temp_directory_path() / fmt::format("vrel-bench-compile-{}-{}", ::getpid(), assets);
  fs::remove_all(root);
  for (int i = 0; i < assets; ++i) {
    fs::path file =
        root / "resources" / fmt::format("group_{}", i / 100) / fmt::format("asset_{}.yaml", i);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << asset_files(i);
  }
  auto out = compile::compile(root / "resources", root / "target", std::nullopt);
  if (!out.ok()) {
    fmt::print(stderr, "workspace does not compile: {}\n", out.error().to_string());
    std::abort();
  }
  return made.emplace(assets, root).first->second;
}

// Into an empty target: every asset file is created.
void BM_Compile(benchmark::State& state) {
  const fs::path& root = workspace(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "fresh");
    state.ResumeTiming();
    auto out = compile::compile(root / "resources", root / "fresh", std::nullopt);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Compile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Over the target of an earlier compile of the same resources, as serve's start-up does.
void BM_Recompile(benchmark::State& state) {
  const fs::path& root = workspace(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = compile::compile(root / "resources", root / "target", std::nullopt);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Recompile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Selection on the graph in memory.
void BM_SelectInMemory(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  auto graph = compile::load_graph(workspace(assets) / "target");
  const std::vector<std::string> selectors = {fmt::format("+asset_{}+", assets / 2)};
  size_t picked = 0;
  for (auto _ : state) {
    auto names = vrel::runtime::select::select_assets(*graph, selectors, {});
    picked = names->size();
    benchmark::DoNotOptimize(names);
  }
  state.counters["picked"] = static_cast<double>(picked);
}
BENCHMARK(BM_SelectInMemory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Selection as the readers of the target do it: graph.json read and parsed, then selected.
void BM_SelectFromTarget(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  const fs::path target = workspace(assets) / "target";
  const std::vector<std::string> selectors = {fmt::format("+asset_{}+", assets / 2)};
  for (auto _ : state) {
    auto names = compile::resolve_compiled_asset_names(target, selectors, {});
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_SelectFromTarget)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [size, root] : made) fs::remove_all(root);
  return 0;
}
