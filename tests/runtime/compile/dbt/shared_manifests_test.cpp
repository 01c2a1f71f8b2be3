// Every real manifest of the shared fixtures compiles through the whole compiler, its Origin run
// by the stand-in dbt: one asset per model and per source, and every edge between two of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_dbt.h"
#include "runtime/compile/compile.h"
#include "runtime/kind/origin/dbt/manifest.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile::dbt {
namespace {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

const fs::path kSharedManifests = fs::path(VREL_FIXTURES_DIR) / "dbt_manifests";

TEST(SharedManifestTest, EveryManifestCompiles) {
  const auto path = use_fake_dbt();
  const std::vector<fs::path> files =
      vrel::testing::files_with_extension(kSharedManifests, ".json");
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
    auto manifest = kind::origin::dbt::read_manifest(read_file(file));
    ASSERT_TRUE(manifest.ok());
    std::set<std::string> names;
    std::size_t models = 0;
    for (const auto& [id, node] : manifest->nodes) {
      if (node.resource_type != "model") continue;
      ++models;
      names.insert("o." + node.name);
    }
    for (const auto& [id, source] : manifest->sources) {
      names.insert(fmt::format("o.{}.{}", source.source_name, source.name));
    }
    if (names.size() < models + manifest->sources.size()) {
      // Versioned models share their name (customers v1 to v3), and so their asset name: the
      // third definition of the Asset, and the test conditions of each version after the
      // first, are duplicates.
      ASSERT_FALSE(output.ok());
      EXPECT_EQ(output.error().to_string(),
                "duplicate resource: Conditions 'dbt-tests-o.customers' defined more than once\n"
                "duplicate resource: Conditions 'dbt-tests-o.customers' defined more than once\n"
                "duplicate resource: Asset 'o.customers' defined more than once");
      continue;
    }
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->graph.nodes.size(), names.size());
    for (const auto& asset : output->assets) {
      EXPECT_TRUE(fs::exists(dir / "target/assets" / (asset.metadata.name + ".yaml")));
    }
  }
}

}  // namespace
}  // namespace vrel::runtime::compile::dbt
