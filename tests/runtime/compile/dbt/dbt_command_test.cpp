// What Origin expansion and the project helpers ask of the dbt program, through the stand-in of
// tests/tools/dbt: argument lists, the environment dbt gets, how its failures read, and when
// dbt is not started at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "fake_dbt.h"
#include "runtime/compile/dbt/debug.h"
#include "runtime/compile/dbt/generate.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/secret_shapes.h"
#include "support/temp_dir.h"
#include "support/tether.h"

namespace vrel::runtime::compile::dbt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using vrel::testing::ScopedEnv;
using vrel::testing::TempDir;
using vrel::testing::write_file;

constexpr const char* kEmptyManifest = R"({"nodes": {}})";

// A project directory holding a manifest for the stand-in to hand back.
std::string project(const TempDir& dir, const std::string& name) {
  write_file(dir / name / "manifest.json", kEmptyManifest);
  return (dir / name).string();
}

kind::VrelKind dbt_connection(std::string name, std::string profile,
                              std::optional<std::string> target = std::nullopt,
                              std::optional<std::string> profiles_dir = std::nullopt) {
  kind::ConnectionSpec::Dbt dbt;
  dbt.profile = std::move(profile);
  dbt.target = std::move(target);
  dbt.profiles_dir = std::move(profiles_dir);
  return kind::VrelKind{
      std::string(kind::kApiVersion), {std::move(name), {}, {}}, kind::ConnectionSpec{dbt}};
}

kind::VrelKind origin(std::string name, std::string project_dir, std::string connection = "wh",
                      subprocess::EnvMap env = {}) {
  kind::OriginSpec::Dbt dbt;
  dbt.connection = std::move(connection);
  dbt.project_dir = std::move(project_dir);
  dbt.env = std::move(env);
  return kind::VrelKind{
      std::string(kind::kApiVersion), {std::move(name), {}, {}}, kind::OriginSpec{dbt}};
}

class DbtCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_dbt_calls(); }
  const ScopedEnv path_ = use_fake_dbt();
  TempDir dir_;
};

TEST_F(DbtCommandTest, CompileArgumentsFollowTheOriginsConnection) {
  const std::string p = project(dir_, "p");
  struct Case {
    std::vector<kind::VrelKind> connections;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {{}, {"compile", "--project-dir", p, "--profile", ""}},
      {{kind::VrelKind{std::string(kind::kApiVersion),
                       {"wh", {}, {}},
                       kind::ConnectionSpec{kind::ConnectionSpec::DuckDb{"w.db", {}}}}},
       {"compile", "--project-dir", p, "--profile", ""}},
      {{dbt_connection("wh", "shop", "prod", "/etc/dbt")},
       {"compile", "--project-dir", p, "--profile", "shop", "--target", "prod", "--profiles-dir",
        "/etc/dbt"}},
      {{dbt_connection("wh", "first", "t1"), dbt_connection("wh", "second")},
       {"compile", "--project-dir", p, "--profile", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[4]);
    forget_dbt_calls();
    std::vector<kind::VrelKind> resources = c.connections;
    resources.push_back(origin("shop", p));
    auto expanded = generate(resources);
    ASSERT_TRUE(expanded.ok()) << expanded.error().to_string();
    const auto calls = dbt_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, c.argv);
  }
}

TEST_F(DbtCommandTest, CompileRunsInARebuiltEnvironment) {
  const ScopedEnv parent_only("VREL_TEST_PARENT_ONLY", "parent");
  const ScopedEnv referenced("VREL_TEST_REFERENCED", "referenced");
  auto expanded =
      generate({dbt_connection("wh", "shop"), origin("shop", project(dir_, "p"), "wh",
                                                     {{"EXTRA", "x-${VREL_TEST_REFERENCED}"}})});
  ASSERT_TRUE(expanded.ok()) << expanded.error().to_string();
  const auto calls = dbt_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& env = calls[0].env;
  EXPECT_EQ(env.at("EXTRA"), "x-referenced");
  EXPECT_EQ(env.at("HOME"), std::getenv("HOME"));
  EXPECT_FALSE(env.contains("VREL_TEST_PARENT_ONLY"));
  EXPECT_FALSE(env.contains("VREL_TEST_REFERENCED"));
}

TEST_F(DbtCommandTest, WithoutOriginsNothingChangesAndDbtIsNotStarted) {
  std::vector<kind::VrelKind> resources = {dbt_connection("b", "x"), dbt_connection("a", "y")};
  auto expanded = generate(resources);
  ASSERT_TRUE(expanded.ok());
  EXPECT_EQ(*expanded, resources);
  EXPECT_TRUE(dbt_calls().empty());
}

TEST_F(DbtCommandTest, FailuresEndTheExpansionWithTheirText) {
  struct Case {
    std::string name;
    subprocess::EnvMap env;
    std::string error;
  };
  const std::string p = project(dir_, "p");
  const std::vector<Case> cases = {
      {"exit code",
       {{"FAKE_DBT_EXIT", "2"}, {"FAKE_DBT_STDERR", "\n  Compilation Error in model x \xff\n"}},
       "origin expansion failed: dbt compile exited with exit status: 2: Compilation Error in "
       "model x \xEF\xBF\xBD"},
      {"signal",
       {{"FAKE_DBT_SIGNAL", "TERM"}},
       "origin expansion failed: dbt compile exited with signal: 15 (SIGTERM): "},
      {"no manifest",
       {{"FAKE_DBT_MANIFEST", "none"}, {"FAKE_DBT_STDOUT", "ok"}},
       fmt::format("failed to read assets directory: failed to read {}/target/manifest.json: No "
                   "such file or directory (os error 2)",
                   (dir_ / "q").string())},
      {"undefined variable",
       {{"A", "${VREL_TEST_UNDEFINED}"}},
       "origin expansion failed: env resolution error: undefined environment variable "
       "'VREL_TEST_UNDEFINED' referenced in ${...} template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_dbt_calls();
    fs::remove_all(dir_ / "q");
    fs::create_directories(dir_ / "q");
    // The first Origin succeeds, the second fails, the third is never compiled.
    auto expanded = generate({dbt_connection("wh", "shop"), origin("a", p),
                              origin("b", (dir_ / "q").string(), "wh", c.env), origin("c", p)});
    ASSERT_FALSE(expanded.ok());
    EXPECT_EQ(expanded.error().to_string(), c.error);
    EXPECT_FALSE(expanded.error().by_stop()) << "only the caller's stop is one";
    EXPECT_EQ(dbt_calls().size(), c.name == "undefined variable" ? 1u : 2u);
  }
}

// dbt may write a great deal before it fails; an error carries the end of it, where dbt says what
// went wrong, within a few kilobytes.
TEST_F(DbtCommandTest, AFailureCarriesTheEndOfALongOutput) {
  // Within what one variable of the environment may hold, many times the bound.
  const std::string output = std::string(100 << 10, 'x') + "\nCompilation Error in model y";
  const std::string end = "..." + output.substr(output.size() - base::kMaxOutputBytes);
  auto manifest = load_manifest(project(dir_, "p"), "shop", std::nullopt, std::nullopt,
                                {{"FAKE_DBT_EXIT", "2"}, {"FAKE_DBT_STDERR", output}});
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().to_string(),
            "origin expansion failed: dbt compile exited with exit status: 2: " + end);
  const ScopedEnv exit("FAKE_DBT_EXIT", "1");
  const ScopedEnv out("FAKE_DBT_STDOUT", output);
  auto debug = run_dbt_debug("proj", "shop", std::nullopt);
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().to_string(), "dbt debug failed: " + end);
}

// A key or a token written where a project or profiles directory belongs (the one table of such
// shapes) is named by its kind and never reaches dbt: not its command line, which anyone on the
// machine may read, and not its output, which an error would carry.
TEST_F(DbtCommandTest, ADirectoryThatCannotBeAPathIsNeverHandedToDbt) {
  const std::string p = project(dir_, "p");
  for (const vrel::testing::SecretShape& shape : vrel::testing::secret_shapes()) {
    SCOPED_TRACE(shape.name);
    forget_dbt_calls();
    const std::string fault = vrel::testing::not_a_path_message(shape);
    auto as_project = generate({dbt_connection("wh", "shop"), origin("a", shape.text)});
    ASSERT_FALSE(as_project.ok());
    EXPECT_EQ(as_project.error().to_string(),
              "origin expansion failed: dbt compile was not started: projectDir holds " + fault);
    auto as_profiles =
        generate({dbt_connection("wh", "shop", std::nullopt, shape.text), origin("a", p)});
    ASSERT_FALSE(as_profiles.ok());
    EXPECT_EQ(as_profiles.error().to_string(),
              "origin expansion failed: dbt compile was not started: profilesDir holds " + fault);
    auto debug = run_dbt_debug(shape.text, "shop", std::nullopt);
    ASSERT_FALSE(debug.ok());
    EXPECT_EQ(debug.error().to_string(),
              "dbt debug was not started: the project directory holds " + fault);
    EXPECT_TRUE(dbt_calls().empty());
  }
}

// A real directory is handed to dbt whatever it looks like; where dbt repeats the directories it
// was given, its error shows each as a message shows a path, so a long one is cut like any other.
TEST_F(DbtCommandTest, DbtsOutputShowsTheDirectoriesItWasGivenAsPaths) {
  std::string folders;
  while (folders.size() < 300) folders += "analytics/warehouse/";
  const std::string p = project(dir_, folders + "shop");
  const std::string profiles = (dir_ / (folders + "profiles")).string();
  fs::create_directories(profiles);
  ASSERT_GT(p.size(), base::kMaxQuotedBytes);
  auto manifest = load_manifest(p, "shop", std::nullopt, profiles,
                                {{"FAKE_DBT_EXIT", "2"}, {"FAKE_DBT_REPEAT", "1"}});
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().to_string(),
            "origin expansion failed: dbt compile exited with exit status: 2: compile\n"
            "--project-dir\n" +
                base::shown_path(p) + "\n--profile\nshop\n--profiles-dir\n" +
                base::shown_path(profiles));
  const ScopedEnv exit("FAKE_DBT_EXIT", "1");
  const ScopedEnv repeat("FAKE_DBT_REPEAT", "1");
  auto debug = run_dbt_debug(p, "shop", std::nullopt);
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().to_string(),
            "dbt debug failed: debug\n--project-dir\n" + base::shown_path(p) + "\n--profile\nshop");
  // Both runs had the whole directories.
  const std::vector<DbtCall> calls = dbt_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].argv, ElementsAre("compile", "--project-dir", p, "--profile", "shop",
                                         "--profiles-dir", profiles));
  EXPECT_THAT(calls[1].argv, ElementsAre("debug", "--project-dir", p, "--profile", "shop"));
}

TEST_F(DbtCommandTest, MissingDbtProgram) {
  const ScopedEnv path("PATH", dir_.path().string());
  auto expanded = generate({origin("a", project(dir_, "p"))});
  auto debug = run_dbt_debug("p", "shop", std::nullopt);
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().to_string(),
            "origin expansion failed: failed to execute dbt: No such file or directory (os error "
            "2)");
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(debug.error().to_string(), "dbt command not found");
}

TEST_F(DbtCommandTest, AStopRequestEndsARunningCompile) {
  std::stop_source stop;
  std::thread stopper([&] {
    // Once the stand-in has recorded its call it is running (and then sleeping).
    EXPECT_TRUE(vrel::testing::eventually([] { return !dbt_calls().empty(); }));
    stop.request_stop();
  });
  auto manifest = load_manifest(project(dir_, "p"), "shop", std::nullopt, std::nullopt,
                                {{"FAKE_DBT_SLEEP", "600"}}, stop.get_token());
  stopper.join();
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().to_string(),
            "origin expansion failed: dbt compile was stopped before it finished");
  EXPECT_TRUE(manifest.error().by_stop());
}

// A dbt that does not replace itself with its work (a launcher, a virtualenv shim, dbt's own
// subprocesses) leaves that work in a process of its own: a stop ends it together with dbt. And
// dbt runs outside the caller's process group, where a terminal's Ctrl-C cannot reach it first
// and end it as a failure: the caller hears the interrupt and stops dbt itself.
TEST_F(DbtCommandTest, AStopEndsWhatDbtStartedToo) {
  vrel::testing::ChildTether tether;
  const fs::path pid_file = dir_ / "work.pid";
  // The work notes its pid and waits for the tether, so it never outlives the test.
  const std::string work = "echo $$ > '" + pid_file.string() + "'; " + tether.shell_loop();
  const std::string p = project(dir_, "p");
  struct Case {
    const char* command;
    std::function<std::string(std::stop_token)> run;
    const char* stopped;
  };
  const Case cases[] = {
      {"compile",
       [&](std::stop_token stop) {
         auto manifest = load_manifest(p, "shop", std::nullopt, std::nullopt,
                                       {{"FAKE_DBT_CHILD", work}}, std::move(stop));
         return manifest.ok() ? "ok" : manifest.error().to_string();
       },
       "origin expansion failed: dbt compile was stopped before it finished"},
      {"debug",
       [&](std::stop_token stop) {
         const ScopedEnv child("FAKE_DBT_CHILD", work);
         auto debug = run_dbt_debug(p, "shop", std::nullopt, std::move(stop));
         return debug.ok() ? "ok" : debug.error().to_string();
       },
       "dbt debug was stopped before it finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(pid_file);
    std::stop_source stop;
    pid_t worker = -1;
    pid_t worker_group = -1;
    std::thread stopper([&] {
      if (vrel::testing::eventually(
              [&] { return vrel::testing::read_file_if_present(pid_file).ends_with("\n"); })) {
        worker = std::stoi(vrel::testing::read_file_if_present(pid_file));
        worker_group = ::getpgid(worker);
      }
      // Stopped whatever happened, so that the call returns.
      stop.request_stop();
    });
    const std::string outcome = c.run(stop.get_token());
    stopper.join();
    EXPECT_EQ(outcome, c.stopped);
    ASSERT_GT(worker, 0) << "dbt's work never started";
    EXPECT_NE(worker_group, ::getpgrp());
    EXPECT_TRUE(vrel::testing::eventually([&] { return vrel::testing::process_ended(worker); }))
        << "dbt's work outlived the stop";
  }
}

TEST_F(DbtCommandTest, DebugRunsInTheCallersEnvironment) {
  const ScopedEnv parent_only("VREL_TEST_PARENT_ONLY", "parent");
  ASSERT_TRUE(run_dbt_debug("proj", "shop", std::nullopt).ok());
  ASSERT_TRUE(run_dbt_debug("proj", "shop", "dev").ok());
  auto failed = [] {
    const ScopedEnv exit("FAKE_DBT_EXIT", "1");
    const ScopedEnv out("FAKE_DBT_STDOUT", "  Connection test: ERROR\n\n");
    const ScopedEnv err("FAKE_DBT_STDERR", "not shown");
    return run_dbt_debug("proj", "shop", std::nullopt);
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "dbt debug failed: Connection test: ERROR");
  const auto calls = dbt_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].argv, ElementsAre("debug", "--project-dir", "proj", "--profile", "shop"));
  EXPECT_THAT(calls[1].argv, ElementsAre("debug", "--project-dir", "proj", "--profile", "shop",
                                         "--target", "dev"));
  EXPECT_EQ(calls[0].env.at("VREL_TEST_PARENT_ONLY"), "parent");
}

TEST_F(DbtCommandTest, ListsOriginDirectoriesWithoutRunningDbt) {
  write_file(dir_ / "resources/a.yaml",
             "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: one}\n"
             "spec: {type: DBT, connection: none, projectDir: ../shop}\n---\n"
             "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: two}\n"
             "spec: {type: DBT, connection: none, projectDir: ../shop}\n");
  auto dirs = list_origin_dirs(dir_ / "resources");
  ASSERT_TRUE(dirs.ok()) << dirs.error().to_string();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(*dirs, ElementsAre(Pair{"one", "../shop"}, Pair{"two", "../shop"}));
  EXPECT_TRUE(dbt_calls().empty());
  auto missing = list_origin_dirs(dir_ / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("failed to read assets directory: assets directory not found: {}",
                        (dir_ / "nothing").string()));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile::dbt
