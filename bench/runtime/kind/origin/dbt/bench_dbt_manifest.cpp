// Reading the largest shared dbt manifests and generating their resources, against the bare
// event walk of the same bytes that any JSON reader pays (the parser floor). The manifest read
// should stay under 2x of the walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/kind/origin/dbt/generate.h"
#include "runtime/kind/origin/dbt/manifest.h"

namespace {

namespace dbt = vrel::runtime::kind::origin::dbt;
namespace kind = vrel::runtime::kind;

// The largest file (tuva_v8, most models) and the one with the most nodes (thorchain_v6).
const char* const kManifests[] = {"tuva_v8", "thorchain_v6"};

// Each manifest is read from disk once into its own static slot; index must be 0 or 1, matching
// kManifests and texts. An empty slot means not read yet, so text that stays empty is read again
// on the next call.
const std::string& manifest_text(int index) {
  static std::string texts[2];
  std::string& text = texts[index];
  if (text.empty()) {
    // VREL_SHARED_DBT_DIR comes from the build, not from the source; each manifest sits at
    // <dir>/<name>/manifest.json.
    std::ifstream in(std::string(VREL_SHARED_DBT_DIR) + "/" + kManifests[index] + "/manifest.json");
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
  }
  return text;
}

// Accepts every event and keeps nothing.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  // Returning true from a callback lets sax_parse go on to the next event; no callback stores
  // anything.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false here stops sax_parse, which then returns false, so a malformed manifest shows
  // up as "walk failed".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// The JSON parser floor: every event of the manifest is visited and nothing is built, to compare
// with read_manifest on the same bytes.
void BM_BareSaxWalk(benchmark::State& state) {
  const std::string& text = manifest_text(static_cast<int>(state.range(0)));
  // The label names the manifest so the two Arg runs are told apart in the output.
  state.SetLabel(kManifests[state.range(0)]);
  for (auto _ : state) {
    NullSax sax;
    if (!nlohmann::json::sax_parse(text, &sax)) state.SkipWithError("walk failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareSaxWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadManifest(benchmark::State& state) {
  const std::string& text = manifest_text(static_cast<int>(state.range(0)));
  state.SetLabel(kManifests[state.range(0)]);
  for (auto _ : state) {
    auto manifest = dbt::read_manifest(text);
    if (!manifest.ok()) state.SkipWithError(manifest.error().to_string().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadManifest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The origin and settings are built once, outside the timed loop, so each iteration times only
// read_manifest and manifest_to_resources.
void BM_ReadAndGenerate(benchmark::State& state) {
  const std::string& text = manifest_text(static_cast<int>(state.range(0)));
  state.SetLabel(kManifests[state.range(0)]);
  kind::OriginSpec origin{kind::OriginSpec::Dbt{"warehouse", "projects/x", {}, {}, {}}};
  const dbt::DbtSettings settings{std::nullopt, "profile", "prod"};
  std::size_t resources = 0;
  for (auto _ : state) {
    auto manifest = dbt::read_manifest(text);
    if (!manifest.ok()) {
      state.SkipWithError(manifest.error().to_string().c_str());
      // Unlike BM_ReadManifest, this loop stops at the first failed read, since there is no
      // manifest to generate from.
      break;
    }
    auto generated = dbt::manifest_to_resources(*manifest, origin, "x", settings);
    resources = generated.size();
    benchmark::DoNotOptimize(generated);
  }
  // The counter reports how many resources the last iteration generated, giving the size of the
  // output behind the timing.
  state.counters["resources"] = static_cast<double>(resources);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadAndGenerate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
