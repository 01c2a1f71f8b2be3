// The cost of the sync workflow over the cost of its command: execute_sync_proposal of an asset
// whose Sync is one step running `true` (lock taken and released in a local state directory,
// proposal and asset parsed, environment built, output captured), against starting `true`
// through the runner with the same rebuilt environment and piped output. The ratio counter
// should stay under 2.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process/child.h"
#include "interface/sync/execute.h"
#include "runtime/subprocess/env.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 200;

// A proposal of an asset without conditions whose Sync runs `true`.
std::string make_proposal() {
  const std::string yaml =
      "apiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: orders\n"
      "spec:\n  onDrift:\n  - conditions: []\n    conditionsRef: c\n"
      "    sync:\n      run:\n        type: Command\n        args:\n"
      "        - 'true'\n        env: {}\n    syncRefName: s\n"
      "  autoSync: false\n";
  return nlohmann::json{{"_yaml", yaml}, {"asset", "orders"}, {"syncType", "sync"}}.dump();
}

void execute_proposals(const std::string& proposal) {
  for (int i = 0; i < kCalls; ++i) {
    auto result = vrel::interface::sync::execute_sync_proposal(proposal, "sync", std::nullopt,
                                                               std::nullopt, false);
    if (!result.ok() || result->find("\"success\":true") == std::string::npos) std::abort();
    benchmark::DoNotOptimize(result);
  }
}

void run_processes() {
  namespace process = vrel::base::process;
  process::Command command;
  command.program = "true";
  command.env = *vrel::runtime::subprocess::build_subprocess_env(nullptr);
  for (int i = 0; i < kCalls; ++i) {
    process::WaitOptions wait;
    wait.bound.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto output = process::run(command, wait);
    if (!output.ok() || !output->status.success()) std::abort();
  }
}

void BM_ExecuteSyncProposalOverRunner(benchmark::State& state) {
  const fs::path root = vrel::bench::fresh_dir();
  const fs::path previous = fs::current_path();
  // The workspace is the working directory: its vrel.yaml puts the lock below `root`.
  fs::current_path(root);
  vrel::bench::write_file(root / "vrel.yaml", "vrelDir: " + (root / "state").string() + "\n");
  const std::string proposal = make_proposal();
  double sync_total = 0, runner_total = 0;
  for (auto _ : state) {
    double sync = vrel::bench::seconds_of([&] { execute_proposals(proposal); });
    double runner = vrel::bench::seconds_of(run_processes);
    state.SetIterationTime(sync);
    sync_total += sync;
    runner_total += runner;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["execute_ms"] = sync_total / n / kCalls * 1e3;
  state.counters["spawn_ms"] = runner_total / n / kCalls * 1e3;
  state.counters["ratio"] = sync_total / runner_total;
  fs::current_path(previous);
  fs::remove_all(root);
}
BENCHMARK(BM_ExecuteSyncProposalOverRunner)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
