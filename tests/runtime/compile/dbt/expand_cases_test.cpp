// Origin expansion as data: every folder under tests/fixtures/dbt_expand holds `resources/` (the
// Origins and any resources of the user's own), `projects/` (each project's manifest.json, which
// the stand-in dbt hands back for `dbt compile`) and the expectation: `expected.txt`, the
// resource list after expansion as `describe` writes it, or `error.txt` with the exact error
// text. VREL_UPDATE_FIXTURES=1 rewrites the expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_dbt.h"
#include "runtime/compile/dbt/generate.h"
#include "runtime/compile/load.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile::dbt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::write_file;

const fs::path kCasesDir = fs::path(VREL_FIXTURES_DIR) / "dbt_expand";

class ExpandCaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  const vrel::testing::ScopedEnv path_ = use_fake_dbt();
};

TEST_P(ExpandCaseTest, MatchesExpectation) {
  const fs::path dir = kCasesDir / GetParam();
  const bool update = std::getenv("VREL_UPDATE_FIXTURES") != nullptr;
  // The Origins name their projects relative to the working directory.
  fs::remove_all("projects");
  fs::copy(dir / "projects", "projects", fs::copy_options::recursive);

  auto loaded = load_resources(dir / "resources");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  auto expanded = generate(std::move(loaded).value());
  const std::string got = expanded.ok() ? describe(*expanded) : expanded.error().to_string() + "\n";
  const fs::path expectation = dir / (expanded.ok() ? "expected.txt" : "error.txt");
  if (update) {
    fs::remove(dir / "expected.txt");
    fs::remove(dir / "error.txt");
    write_file(expectation, got);
    GTEST_SKIP() << "expectation rewritten";
  }
  ASSERT_TRUE(fs::exists(expectation)) << got;
  EXPECT_EQ(got, read_file(expectation));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExpandCaseTest,
                         ::testing::ValuesIn(vrel::testing::subdirectory_names(kCasesDir)),
                         [](const auto& info) { return info.param; });

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile::dbt
