// Every real manifest of the shared fixtures compiles through the whole compiler, its Origin run
// by the stand-in dbt: one asset per model name (the versions of a model share one) and per
// source, and every edge between two of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_dbt.h"
#include "runtime/compile/compile.h"
#include "runtime/kind/origin/dbt/manifest.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile::dbt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// Every .json file in the dbt_manifests folder under the build's fixtures directory is one case,
// so adding a manifest there adds a case without touching this test.
const fs::path kSharedManifests = fs::path(VREL_FIXTURES_DIR) / "dbt_manifests";

TEST(SharedManifestTest, EveryManifestCompiles) {
  const auto path = use_fake_dbt();
  const std::vector<fs::path> files =
      vrel::testing::files_with_extension(kSharedManifests, ".json");
  // A floor on the count, so a moved or emptied fixtures folder fails here instead of passing with
  // no cases.
  ASSERT_GE(files.size(), 16u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    TempDir dir;
    fs::create_directories(dir / "project");
    write_file(dir / "resources/origin.yaml",
               fmt::format("apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {{name: "
                           "wh}}\nspec: {{type: dbt, profile: p}}\n---\n"
                           "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {{name: o}}\n"
                           "spec: {{type: DBT, connection: wh, projectDir: {}, env: "
                           "{{FAKE_DBT_MANIFEST: '{}'}}}}\n",
                           (dir / "project").string(), file.string()));
    auto output = compile(dir / "resources", dir / "target", std::nullopt);
    // The expected graph is derived from the same manifest independently of the compiler, then
    // compared with what the compile produced.
    auto manifest = kind::origin::dbt::read_manifest(read_file(file));
    ASSERT_TRUE(manifest.ok());
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    std::map<std::string, std::string> assets;  // unique_id -> asset name
    for (const auto& [id, node] : manifest->nodes) {
      // emplace keeps one entry per unique_id, but the versions of a model share node.name, so
      // "orders" v1 and v2 both map to "o.orders".
      if (node.resource_type == "model") assets.emplace(node.unique_id, "o." + node.name);
    }
    for (const auto& [id, source] : manifest->sources) {
      assets.emplace(source.unique_id, fmt::format("o.{}.{}", source.source_name, source.name));
    }
    std::set<std::string> names;
    // The names set collapses those shared names, so two versions of a model count as one expected
    // node.
    for (const auto& [id, name] : assets) names.insert(name);
    std::set<std::pair<std::string, std::string>> edges;
    for (const auto& [id, node] : manifest->nodes) {
      if (node.resource_type != "model") continue;
      for (const std::string& upstream : node.depends_on.nodes) {
        auto found = assets.find(upstream);
        // Upstreams that are neither models nor sources are skipped, and so is an edge between two
        // versions of one model, which would join an asset to itself.
        if (found != assets.end() && found->second != assets.at(node.unique_id)) {
          edges.emplace(found->second, assets.at(node.unique_id));
        }
      }
    }
    EXPECT_EQ(output->graph.nodes.size(), names.size());
    std::set<std::pair<std::string, std::string>> graph_edges;
    for (const auto& edge : output->graph.edges) graph_edges.emplace(edge.from, edge.to);
    EXPECT_EQ(graph_edges, edges);
    // Beyond the graph, each compiled asset must have had its YAML file written under
    // target/assets.
    for (const auto& asset : output->assets) {
      EXPECT_TRUE(fs::exists(dir / "target/assets" / (asset.metadata.name + ".yaml")));
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile::dbt
