// compile_workspace: resource YAML written to a directory and compiled there, for serve tests that
// need compiled assets and their graph. Blocking; call from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "support/temp_dir.h"

namespace vrel::testing {

struct CompiledWorkspace {
  runtime::compile::DependencyGraph graph;
  // Asset name to its compiled YAML text.
  std::map<std::string, std::string> assets;
};

// `resources` becomes `<dir>/resources/all.yaml`; the target is `<dir>/target`. A compile error
// fails the calling test.
inline CompiledWorkspace compile_workspace(const std::filesystem::path& dir,
                                           std::string_view resources) {
  CompiledWorkspace workspace;
  write_file(dir / "resources" / "all.yaml", resources);
  auto output = runtime::compile::compile(dir / "resources", dir / "target", std::nullopt);
  EXPECT_TRUE(output.ok()) << output.error().to_string();
  if (!output.ok()) return workspace;
  workspace.graph = output->graph;
  auto assets = runtime::compile::load_compiled_assets(dir / "target", {}, {});
  EXPECT_TRUE(assets.ok()) << assets.error().to_string();
  if (assets.ok()) {
    for (auto& [name, yaml] : *assets) workspace.assets.insert_or_assign(name, yaml);
  }
  return workspace;
}

// Resources of assets that are each Ready by the Command condition `true` and synced by a step
// running `true`: the Conditions `ok`, the Sync `noop` and one Asset per name, all on the DuckDB
// Connection `local` (database local.db) when `on_duckdb`.
inline std::string noop_resources(const std::vector<std::string>& assets, bool on_duckdb = false) {
  std::string resources;
  if (on_duckdb) {
    resources +=
        "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: {name: local}\n"
        "spec: {type: duckdb, path: local.db}\n---\n";
  }
  resources +=
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: ok}\nspec:\n"
      "  - {type: Command, name: ok, run: [\"true\"]}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\nspec:\n"
      "  run: {type: Command, args: [\"true\"]}\n";
  const std::string connection = on_duckdb ? "connection: local, " : "";
  for (const std::string& name : assets) {
    resources += "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: " + name +
                 "}\nspec: {" + connection + "onDrift: [{conditions: ok, sync: noop}]}\n";
  }
  return resources;
}

}  // namespace vrel::testing
