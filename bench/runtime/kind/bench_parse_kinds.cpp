// Cost of parse_kinds on a large resource file against the bare libyaml event walk that any
// reader pays. Typed parsing, validation included, must stay within 4x of the walk; the ratio is
// printed after the benchmarks.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "runtime/kind/document.h"
#include "support/yaml_events.h"

namespace {

using vrel::runtime::kind::parse_kinds;

// With i % 3 picking the kind, the 10,000 documents split into 3,334 assets and 3,333 each of
// conditions and syncs.
constexpr int kDocuments = 10000;

// Assets, conditions and syncs in turn, shaped like hand-written resource files.
const std::string& resource_file() {
  // Built once on the first call. Both benchmarks and the ratio check in main parse this same
  // text.
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kDocuments; ++i) {
      switch (i % 3) {
        case 0:
          // Assets point at fresh_N and rebuild_N with the asset's own N, not the N of the
          // Conditions and Sync documents generated next to them.
          out += fmt::format(
              "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: asset_{0}\n"
              "  labels:\n    team: data\n    tier: gold\nspec:\n  connection: warehouse\n"
              "  upstreams: [asset_{1}, raw_{0}]\n  autoSync: true\n  evaluateCacheTtl: 5m\n"
              "  onDrift:\n  - conditions: fresh_{0}\n    sync: rebuild_{0}\n    with:\n"
              "      table: t_{0}\n",
              i, i > 0 ? i - 1 : 0);
          break;
        case 1:
          out += fmt::format(
              "---\napiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata:\n"
              "  name: fresh_{0}\nspec:\n  - type: Freshness\n    name: age\n    maxAge: 1h\n"
              "    interval: 10m\n    column: updated_at\n  - type: SQL\n    name: rows\n"
              "    query: select count(*) > 0 from t_{0}\n  - type: Command\n    name: probe\n"
              "    run: [./probe.sh, t_{0}]\n    env:\n      TABLE: t_{0}\n",
              i);
          break;
        default:
          out += fmt::format(
              "---\napiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: rebuild_{0}\n"
              "spec:\n  run:\n    type: Command\n    args: [dbt, run, --select, m_{0}]\n"
              "    env:\n      TARGET: prod\n  post:\n    type: Command\n"
              "    args: [./notify.sh]\n  timeout: 30m\n",
              i);
      }
    }
    return out;
  }();
  return text;
}

// Returns the document count on success and 0 on any error, so anything but kDocuments means the
// text did not parse as expected.
size_t parse_all(const std::string& text) {
  auto parsed = parse_kinds(text);
  return parsed.ok() ? parsed->size() : 0;
}

void BM_BareEventWalk(benchmark::State& state) {
  const std::string& text = resource_file();
  for (auto _ : state) benchmark::DoNotOptimize(vrel::bench::walk_yaml_events(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareEventWalk)->Unit(benchmark::kMillisecond);

void BM_ParseKinds(benchmark::State& state) {
  const std::string& text = resource_file();
  for (auto _ : state) {
    // A short count marks the run as failed, so no timing is reported for a failed parse.
    if (parse_all(text) != kDocuments) state.SkipWithError("a document failed to parse");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseKinds)->Unit(benchmark::kMillisecond);

// Best of several runs, so one slow run (a page-in, a busy neighbour) does not skew the ratio.
template <class F>
double best_seconds(F&& run) {
  // 1e9 seconds is a starting value above any real run, so the first measured run always replaces
  // it.
  double best = 1e9;
  for (int i = 0; i < 7; ++i) {
    auto start = std::chrono::steady_clock::now();
    // DoNotOptimize keeps the result alive so the measured work is not dropped.
    benchmark::DoNotOptimize(run());
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The parse is checked first, so a ratio is never computed over a text that fails to parse.
  const std::string& text = resource_file();
  if (parse_all(text) != kDocuments) {
    std::fprintf(stderr, "the generated resource file does not parse\n");
    return 1;
  }
  double walk = best_seconds([&] { return vrel::bench::walk_yaml_events(text); });
  double parse = best_seconds([&] { return parse_all(text); });
  // For example, a 50 ms walk and a 180 ms parse give 3.6x, which passes.
  double ratio = parse / walk;
  std::printf(
      "%d documents, %zu bytes: event walk %.1f ms, parse_kinds %.1f ms, ratio %.2fx "
      "(limit 4x)\n",
      kDocuments, text.size(), walk * 1e3, parse * 1e3, ratio);
  // Exit status 0 means within the limit and 2 means over it; 1 is for bad arguments or a failed
  // parse.
  return ratio <= 4.0 ? 0 : 2;
}
