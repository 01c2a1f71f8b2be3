// serve_halt of a large target: a halt of 1,000 and of 10,000 compiled assets, none suspended yet,
// into a fresh suspension directory each time (`per_asset`: the time per asset, in seconds). A halt
// reads the asset names under the target's lock and writes one record per asset, all of them
// reaching the disk in one flush: the time grows with the assets by the file operations alone, so
// 10,000 assets halt in about a second, well under the 5 ms per asset that a flush per record cost
// (50 s for 10,000 on an ordinary disk). Target: `per_asset` under 200 us at both sizes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "runtime/compile/compile.h"
#include "runtime/serve/halt/halt.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
namespace compile = vrel::runtime::compile;
namespace halt = vrel::runtime::serve::halt;

// A compiled target of `assets` plain assets per size, made once and removed at exit.
struct Workspace {
  fs::path root = vrel::bench::fresh_dir();
  ~Workspace() { fs::remove_all(root); }
};

const fs::path& workspace(int assets) {
  static std::map<int, Workspace> made;
  auto found = made.find(assets);
  if (found != made.end()) return found->second.root;
  const fs::path& root = made[assets].root;
  std::string documents;
  for (int i = 0; i < assets; ++i) {
    documents += fmt::format(
        "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {{name: asset_{}}}\nspec: "
        "{{}}\n",
        i);
  }
  fs::create_directories(root / "resources");
  vrel::bench::write_file(root / "resources" / "assets.yaml", documents);
  auto out = compile::compile(root / "resources", root / "target", std::nullopt);
  if (!out.ok()) {
    fmt::print(stderr, "workspace does not compile: {}\n", out.error().to_string());
    std::abort();
  }
  return root;
}

void BM_Halt(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  const fs::path& root = workspace(assets);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "state");
    state.ResumeTiming();
    auto halted = halt::halt(root / "target", "bench", root / "state");
    if (!halted.ok() || halted->size() != static_cast<std::size_t>(assets)) std::abort();
  }
  state.counters["per_asset"] =
      benchmark::Counter(static_cast<double>(assets) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Halt)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
