// Log store throughput: 10,000 evaluation results of three conditions each written one
// transaction per evaluation, then read back as JSON lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/log/log_store.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using vrel::runtime::evaluate::result::AssetEvalResult;
using vrel::runtime::evaluate::result::ConditionStatus;
using vrel::runtime::log::LogStore;

// Together these give 30,000 rows per full write, the count both benchmarks expect and report.
constexpr int kEvaluations = 10'000;
constexpr int kConditionsEach = 3;

// Opening is given a database file and a logs directory under dir. A failure aborts, since no
// benchmark can run without a store.
LogStore open_store(const fs::path& dir) {
  auto store = LogStore::open(dir / "logs.db", dir / "logs");
  if (!store.ok()) std::abort();
  return std::move(store).value();
}

// One result of three conditions is built once and written kEvaluations times under ids ev-0 to
// ev-9999 with the same timestamps. Each call is one evaluation's write, so the loop measures
// per-evaluation cost.
void write_evaluations(LogStore& store) {
  auto result = AssetEvalResult::from_conditions(
      "orders", {{"freshness", "Freshness", ConditionStatus::ready()},
                 {"row_count", "SQL", ConditionStatus::drifted("expected at least 100 rows")},
                 {"check", "Command", ConditionStatus::ready()}});
  for (int i = 0; i < kEvaluations; ++i) {
    auto written =
        store.write_evaluate_log("ev-" + std::to_string(i), result, "2024-05-06T07:08:09.123+00:00",
                                 "2024-05-06T07:08:10.456+00:00");
    if (!written.ok()) std::abort();
  }
}

// Making and removing the directory is paused, so only the 10,000 writes are timed.
void BM_WriteEvaluateLog(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = vrel::bench::fresh_dir();
    LogStore store = open_store(dir);
    state.ResumeTiming();
    write_evaluations(store);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  // kIsRate divides by elapsed time; for example, 30,000 rows written in 2 s report 15,000 rows
  // per second.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvaluations * kConditionsEach,
                         benchmark::Counter::kIsRate);
}
// A single iteration, measured in wall-clock time because the work is mostly database and disk
// I/O.
BENCHMARK(BM_WriteEvaluateLog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The store is filled once, outside the loop, so each iteration times only reading the rows back.
void BM_ExtractRowsJsonl(benchmark::State& state) {
  fs::path dir = vrel::bench::fresh_dir();
  LogStore store = open_store(dir);
  write_evaluations(store);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    // Truncating reopens the same file empty each iteration, so the output never grows across
    // iterations.
    std::ofstream out(dir / "evaluate_logs.jsonl", std::ios::binary | std::ios::trunc);
    // Starting from 0 reads every row; any count other than 30,000 aborts.
    auto extracted = store.extract_rows_jsonl("evaluate_logs", 0, out);
    if (!extracted.ok() || extracted->count != kEvaluations * kConditionsEach) std::abort();
    rows += extracted->count;
  }
  // rows adds up all iterations, so the rate covers the whole timed run.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractRowsJsonl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
