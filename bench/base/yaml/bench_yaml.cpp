// Cost of reading a large multi-document resource file through the typed layer, against the
// bare libyaml event walk that any reader pays; the typed read must stay within 4x of it.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/yaml/parser.h"
#include "base/yaml/reader.h"
#include "support/yaml_events.h"

namespace {

namespace yaml = vrel::base::yaml;
using vrel::base::Result;

struct Meta {
  std::string name;
  std::map<std::string, std::string> labels;
};
struct Entry {
  std::string conditions;
  std::string sync;
  std::map<std::string, std::string> with;
};
struct Spec {
  std::optional<std::string> connection;
  std::vector<std::string> upstreams;
  std::vector<Entry> on_drift;
  bool auto_sync = true;
};
struct Resource {
  std::string api_version;
  Meta metadata;
  Spec spec;
};

// Each record type gets its own read_yaml overload, so that nested reads such as
// f.required("metadata", r.metadata) and the on_drift list find the matching reader by the
// member's type.
Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Meta& m) {
  return c.read_record("struct Metadata", [&](yaml::Fields& f) {
    f.required("name", m.name);
    f.field("labels", m.labels);
  });
}
Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Entry& e) {
  return c.read_record("struct OnDriftEntry", [&](yaml::Fields& f) {
    f.required("conditions", e.conditions);
    f.required("sync", e.sync);
    f.field("with", e.with);
  });
}
Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Spec& s) {
  return c.read_record("struct AssetSpec", [&](yaml::Fields& f) {
    f.field("connection", s.connection);
    f.field("upstreams", s.upstreams);
    f.field("onDrift", s.on_drift);
    f.field("autoSync", s.auto_sync);
  });
}
Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Resource& r) {
  // Only "Asset" is listed, so the index handed to the lambda can only be 0, and the lambda
  // ignores it.
  static constexpr std::array<std::string_view, 1> kKinds = {"Asset"};
  // The tag key "kind" picks the entry in kKinds; the remaining keys of the document are then read
  // into r through the Fields calls.
  return c.read_tagged("kind", "internally tagged enum Kind", kKinds, [&](size_t, yaml::Fields& f) {
    f.required("apiVersion", r.api_version);
    f.required("metadata", r.metadata);
    f.required("spec", r.spec);
  });
}

// The text is built once, on the first call, by a static local initialiser. All three benchmarks
// share it, so building it is never timed.
const std::string& resource_file() {
  static const std::string text = [] {
    std::string out;
    // Each document has one onDrift entry, and its upstreams hold the previous asset and its own
    // raw table. For example, i = 5 gives [asset_4, raw_5], while i = 0 gives [asset_0, raw_0]
    // because of the i > 0 guard.
    for (int i = 0; i < 10000; ++i) {
      out += fmt::format(
          "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: asset_{0}\n"
          "  labels:\n    team: data\n    tier: gold\nspec:\n  connection: warehouse\n"
          "  upstreams: [asset_{1}, raw_{0}]\n  onDrift:\n  - conditions: fresh_{0}\n"
          "    sync: rebuild\n    with:\n      table: t_{0}\n",
          i, i > 0 ? i - 1 : 0);
    }
    return out;
  }();
  return text;
}

// This is the floor: libyaml events for the whole text with nothing built. Bytes processed are
// reported so its throughput compares directly with the two readers below.
void BM_BareEventWalk(benchmark::State& state) {
  const std::string& text = resource_file();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrel::bench::walk_yaml_events(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareEventWalk)->Unit(benchmark::kMillisecond);

// This builds each document's tree but reads no typed record, which separates tree cost from the
// typed layer's cost.
void BM_TreesOnly(benchmark::State& state) {
  const std::string& text = resource_file();
  for (auto _ : state) {
    yaml::DocumentStream stream(text);
    size_t docs = 0;
    for (;;) {
      auto next = stream.next();
      // The loop ends on an error and on a falsy value from next alike; docs is only kept alive,
      // not checked.
      if (!next.ok() || !*next) break;
      ++docs;
    }
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TreesOnly)->Unit(benchmark::kMillisecond);

// This is the full typed path: tree, tagged cursor on the root, and a Resource moved into a vector
// for every document.
void BM_TypedRecords(benchmark::State& state) {
  const std::string& text = resource_file();
  for (auto _ : state) {
    yaml::DocumentStream stream(text);
    std::vector<Resource> resources;
    for (;;) {
      auto next = stream.next();
      if (!next.ok() || !*next) break;
      Resource r;
      // The first document that fails to read stops the loop, so the size check below is where a
      // failed read becomes visible.
      if (!read_yaml(yaml::Cursor::tagged((*next)->root()), r).ok()) break;
      resources.push_back(std::move(r));
    }
    // A count other than 10,000 marks the run as failed instead of reporting a time for partial
    // work.
    if (resources.size() != 10000) state.SkipWithError("a document failed to read");
    benchmark::DoNotOptimize(resources);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TypedRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
