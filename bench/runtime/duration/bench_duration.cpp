// Parsing cost of the duration texts users typically write; every resource load pays it once
// per duration field.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "runtime/duration/duration.h"

namespace {

constexpr std::array<std::string_view, 10> kTypical = {
    "30m", "1h", "1h 30m", "90s", "2days", "1week", "1.5h", "250ms", "0", "1day 1h 1m 1s",
};

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view text : kTypical) {
      auto d = vrel::runtime::duration::Duration::parse(text);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTypical.size()));
}
BENCHMARK(BM_ParseTypical);

void BM_FormatSeconds(benchmark::State& state) {
  uint64_t secs = 90061;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrel::runtime::duration::format_duration(secs++, 0));
  }
}
BENCHMARK(BM_FormatSeconds);

}  // namespace

BENCHMARK_MAIN();
