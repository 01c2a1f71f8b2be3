// compile_workspace: resource YAML written to a directory and compiled there, for serve tests that
// need compiled assets and their graph. Blocking; call from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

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

}  // namespace vrel::testing
