// Cost of loading a typical full workspace configuration from disk; every caller that needs a
// setting pays it, since the configuration is never cached.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "runtime/config/load_config.h"
#include "support/helpers.h"

namespace {

// A configuration that sets backend, notify, lock, concurrency, export and timeout keys, written
// verbatim to vrel.yaml.
constexpr const char* kTypical = R"(backend:
  type: s3
  prefix: team/a
  bucket: vrel-state
  region: eu-west-1
notify:
  slack:
    channel: "#data-alerts"
terminationGracePeriodSeconds: 30
maxControllers: 8
lockTtlSeconds: 600
lockRetryIntervalSeconds: 60
lockRetryMaxAttempts: 5
maxEvaluateConcurrency: 4
maxSyncConcurrency: 2
vrelDir: /var/lib/vrel
export:
  connection: warehouse
  dataset: vrel_logs
  format: duckdb
  interval: 1h
  timeout: 10m
defaultTimeout: 90s
)";

// Owns a fresh directory holding vrel.yaml for as long as one benchmark runs.
class ProjectDir {
 public:
  ProjectDir() {
    path_ = vrel::bench::fresh_dir();
    vrel::bench::write_file(path_ / "vrel.yaml", kTypical);
  }
  // The error_code overload of remove_all is used so that a failed removal does not throw from the
  // destructor.
  ~ProjectDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_LoadTypicalConfig(benchmark::State& state) {
  ProjectDir project;
  for (auto _ : state) {
    auto config = vrel::runtime::config::load_config(project.path());
    // The first failure reports the loader's error text and leaves the loop.
    if (!config.ok()) {
      state.SkipWithError(config.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadTypicalConfig);

void BM_LoadMissingConfig(benchmark::State& state) {
  ProjectDir project;
  // The file is removed before the loop, so every call takes the path where vrel.yaml is absent.
  // The result is not checked.
  std::filesystem::remove(project.path() / "vrel.yaml");
  for (auto _ : state) {
    auto config = vrel::runtime::config::load_config(project.path());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_LoadMissingConfig);

}  // namespace

BENCHMARK_MAIN();
