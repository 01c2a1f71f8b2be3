// The cost of evaluating assets over the cost of their commands: evaluate_all over 1,000 assets
// whose only condition is the command `true`, against the same 1,000 processes started through
// the runner with the same parallelism. The ratio counter must stay under 1.5.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process/child.h"
#include "base/thread/worker_pool.h"
#include "interface/evaluate/evaluate_all.h"
#include "runtime/subprocess/env.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAssets = 1'000;

// A compiled target of kAssets assets, each with one Command condition `true`.
fs::path make_target(const fs::path& root) {
  fs::path target = root / "target";
  fs::create_directories(target / "assets");
  std::string nodes;
  for (int i = 0; i < kAssets; ++i) {
    std::string name = fmt::format("asset_{:04}", i);
    nodes += fmt::format("{}{{\"name\": \"{}\", \"kind\": \"Asset\"}}", i ? "," : "", name);
    vrel::bench::write_file(
        target / "assets" / (name + ".yaml"),
        fmt::format("apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: {}\n"
                    "spec:\n  onDrift:\n  - conditions:\n    - type: Command\n      name: ok\n"
                    "      run:\n      - 'true'\n      env: {{}}\n    conditionsRef: c\n"
                    "    sync:\n      run:\n        type: Command\n        args:\n"
                    "        - 'true'\n        env: {{}}\n    syncRefName: s\n"
                    "  autoSync: false\n",
                    name));
  }
  vrel::bench::write_file(target / "graph.json", "{\"nodes\": [" + nodes + "], \"edges\": []}");
  return target;
}

// kAssets `true` processes on at most kMaxWorkerThreads threads, as evaluate_all starts them: each
// in a process group of its own, with its watcher.
void run_processes() {
  namespace process = vrel::base::process;
  process::Command command;
  command.program = "true";
  command.env = *vrel::runtime::subprocess::build_subprocess_env(nullptr);
  command.stdin_mode = command.stdout_mode = command.stderr_mode = process::Stdio::kInherit;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    while (next.fetch_add(1) < kAssets) {
      auto output = process::run(command);
      if (!output.ok() || !output->status.success()) failed = true;
    }
  };
  std::vector<std::thread> threads;
  std::size_t count = std::min<std::size_t>(kAssets, vrel::base::thread::kMaxWorkerThreads);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (failed) std::abort();
}

void BM_EvaluateAllOverRunner(benchmark::State& state) {
  fs::path root = vrel::bench::fresh_dir();
  fs::path target = make_target(root);
  double evaluate_total = 0, runner_total = 0;
  for (auto _ : state) {
    fs::remove_all(root / "cache");
    double evaluate = vrel::bench::seconds_of([&] {
      auto result = vrel::interface::evaluate::evaluate_all(target, {}, {}, root / "cache", false);
      if (!result.ok()) std::abort();
      benchmark::DoNotOptimize(result);
    });
    double runner = vrel::bench::seconds_of(run_processes);
    state.SetIterationTime(evaluate);
    evaluate_total += evaluate;
    runner_total += runner;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["evaluate_all_s"] = evaluate_total / n;
  state.counters["runner_s"] = runner_total / n;
  state.counters["ratio"] = evaluate_total / runner_total;
  fs::remove_all(root);
}
BENCHMARK(BM_EvaluateAllOverRunner)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
