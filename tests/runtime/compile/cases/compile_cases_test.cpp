// Data-driven compiles: every folder under tests/fixtures/compile holds `resources/` (absent
// means an empty directory), optionally `vrel.yaml` (its export section is passed in), and the
// expectation: `error.txt` with the exact error text, or `expected/` with `graph.json` and the
// asset files that the target must hold, byte for byte (the compile's lock file, which holds
// nothing, is no part of it). `warnings.txt` lists the warnings, one
// per line; without it none may be emitted. A case's `projects/` (dbt projects for its Origins) is
// copied into the working directory, and the stand-in dbt of tests/tools/dbt is first on the
// PATH. A case's `dbt_cloud_jobs.json` is the jobs list a loopback dbt Cloud answers with; its
// credentials are then in `dbt_cloud.yml` of the working directory, for connections to name.
// A case's `target/` is the target as an earlier compile left it, with whatever stands in this
// compile's way: it is copied into place first, and a compile that fails must leave it byte for
// byte; "{target}" in `error.txt` stands for its path. VREL_UPDATE_FIXTURES=1 rewrites the
// expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/endpoints.h"
#include "base/log.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/graph/dependency_graph.h"
#include "runtime/compile/output.h"
#include "runtime/config/load_config.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/dbt_cloud/fake_dbt_cloud_server.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

const fs::path kCasesDir = fs::path(VREL_FIXTURES_DIR) / "compile";

// The captured events as lines "target level: message name=value ...".
std::string take_warnings() {
  std::string lines;
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines += e.target + " " + std::string(base::log_level_name(e.level)) + ": " +
             e.message_with_fields() + "\n";
  }
  return lines;
}

// Relative path to content of every regular file below `dir`, but the target's lock files.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path() != dir / kTargetLockFileName &&
        entry.path() != dir / kTargetPendingFileName) {
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return files;
}

class CompileCaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  const vrel::testing::ScopedEnv path_ =
      vrel::testing::ScopedEnv::path_with(fs::path(VREL_TOOLS_DIR) / "dbt");
};

TEST_P(CompileCaseTest, MatchesExpectation) {
  const fs::path dir = kCasesDir / GetParam();
  const bool update = std::getenv("VREL_UPDATE_FIXTURES") != nullptr;
  TempDir work;
  fs::path resources = dir / "resources";
  if (!fs::exists(resources)) {
    resources = work / "resources";
    fs::create_directories(resources);
  }
  // Origins name their projects relative to the working directory, and dbt writes into them.
  fs::remove_all("projects");
  if (fs::exists(dir / "projects"))
    fs::copy(dir / "projects", "projects", fs::copy_options::recursive);
  auto config = config::load_config(dir);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  // The host in the file is never asked: the client's base address points at the fake server.
  fs::remove("dbt_cloud.yml");
  std::optional<vrel::testing::FakeDbtCloudServer> dbt_cloud;
  std::optional<base::http::ScopedBaseUrl> dbt_cloud_url;
  if (fs::exists(dir / "dbt_cloud_jobs.json")) {
    dbt_cloud.emplace("77", "case-token");
    dbt_cloud->set_jobs(200, read_file(dir / "dbt_cloud_jobs.json"));
    dbt_cloud_url.emplace(base::http::Service::kDbtCloud, dbt_cloud->url());
    write_file("dbt_cloud.yml",
               "account-id: 77\naccount-host: cloud.example.com\ntoken-value: case-token\n");
  }

  take_warnings();
  const fs::path target = work / "target";
  const bool earlier_target = fs::exists(dir / "target");
  if (earlier_target) fs::copy(dir / "target", target, fs::copy_options::recursive);
  auto result = compile(resources, target, config->export_config);
  const std::string warnings = take_warnings();
  auto error_text = [&](std::string text) {
    for (std::size_t at = text.find(target.string()); at != std::string::npos;
         at = text.find(target.string(), at)) {
      text.replace(at, target.string().size(), "{target}");
    }
    return text;
  };

  if (update) {
    fs::remove_all(dir / "expected");
    fs::remove(dir / "error.txt");
    fs::remove(dir / "warnings.txt");
    if (!warnings.empty()) write_file(dir / "warnings.txt", warnings);
    if (result.ok()) {
      fs::create_directories(dir / "expected");
      fs::copy(target, dir / "expected", fs::copy_options::recursive);
      fs::remove(dir / "expected" / kTargetLockFileName);
      fs::remove(dir / "expected" / kTargetPendingFileName);
    } else {
      write_file(dir / "error.txt", error_text(result.error().to_string()) + "\n");
    }
    GTEST_SKIP() << "expectations rewritten";
  }

  const fs::path warnings_file = dir / "warnings.txt";
  EXPECT_EQ(warnings, fs::exists(warnings_file) ? read_file(warnings_file) : "");
  if (fs::exists(dir / "error.txt")) {
    ASSERT_FALSE(result.ok()) << "compiled although an error was expected";
    EXPECT_EQ(error_text(result.error().to_string()),
              vrel::testing::without_final_newlines(read_file(dir / "error.txt")));
    if (earlier_target) {
      EXPECT_EQ(tree(target), tree(dir / "target"))
          << "a failed compile must leave the target as it was";
    } else {
      EXPECT_FALSE(fs::exists(target)) << "a failed compile must leave the target untouched";
    }
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(tree(target), tree(dir / "expected"));
  EXPECT_EQ(result->graph.nodes.size(), result->assets.size());
  // The summary of a compile counts the graph it returns, which must be the one written.
  auto written = read_graph_json(read_file(target / "graph.json"));
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(result->graph, *written);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CompileCaseTest,
                         ::testing::ValuesIn(vrel::testing::subdirectory_names(kCasesDir)),
                         [](const auto& info) { return info.param; });

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
