#include "runtime/compile/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/unique_fd.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "support/as_nobody.h"
#include "support/eventually.h"
#include "support/kill_rounds.h"
#include "support/stale_files.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

std::string read_outcome(std::string_view text, CompiledAsset* out = nullptr) {
  auto asset = read_compiled_asset(text);
  if (!asset.ok()) return asset.error().to_string();
  if (out) *out = std::move(asset).value();
  return "ok";
}

const std::string kHead = "apiVersion: any/v9\nmetadata: {name: a}\n";
const std::string kEntry =
    "{conditions: [{type: SQL, name: q, query: select 1}], conditionsRef: c, "
    "sync: {run: {type: Command, args: [make], env: {}}}, syncRefName: s}";

TEST(CompiledAssetReaderTest, Defaults) {
  CompiledAsset asset;
  ASSERT_EQ(read_outcome(kHead + "spec: {}\nkind: Other\n", &asset), "ok");
  EXPECT_EQ(asset.api_version, "any/v9");
  EXPECT_EQ(asset.spec, CompiledAssetSpec{});
  EXPECT_TRUE(asset.spec.auto_sync);
  EXPECT_FALSE(asset.connection);

  ASSERT_EQ(read_outcome(kHead +
                             "spec:\n  dbtCloudJobIds: [3, 1, 3]\n  autoSync: false\n"
                             "  evaluateCacheTtl: 5m\n  modelName: m\n  onDrift: [" +
                             kEntry + "]\nconnection: {type: duckdb, name: d, path: x.db}\n",
                         &asset),
            "ok");
  EXPECT_EQ(asset.spec.dbt_cloud_job_ids, (std::set<int64_t>{1, 3}));
  EXPECT_FALSE(asset.spec.auto_sync);
  EXPECT_EQ(asset.spec.evaluate_cache_ttl->text(), "5m");
  EXPECT_EQ(asset.spec.on_drift.at(0).sync_ref_name, "s");
  EXPECT_EQ(asset.connection->name(), "d");

  ASSERT_EQ(
      read_outcome(kHead + "spec: {dbtCloudJobIds: ~, modelName: ~}\nconnection: ~\n", &asset),
      "ok");
  EXPECT_FALSE(asset.spec.dbt_cloud_job_ids);
  EXPECT_FALSE(asset.spec.model_name);
}

TEST(CompiledAssetReaderTest, Failures) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"metadata: {name: a}\nspec: {}\n", "missing field `apiVersion`"},
      {kHead, "missing field `spec`"},
      {kHead + "spec: {}\nspec: {}\n", "duplicate field `spec` at line 4 column 1"},
      {"- a\n", "invalid type: sequence, expected struct CompiledAsset"},
      {kHead + "spec: []\n",
       "spec: invalid type: sequence, expected struct CompiledAssetSpec at "
       "line 3 column 7"},
      {kHead + "spec: {onDrift: [x]}\n",
       "spec.onDrift[0]: invalid type: string \"x\", expected struct ResolvedOnDriftEntry at line "
       "3 column 18"},
      {kHead + "spec: {onDrift: [{conditions: [], conditionsRef: c, sync: {run: {type: Command, "
               "args: [a]}}}]}\n",
       "spec.onDrift[0]: missing field `syncRefName` at line 3 column 18"},
      {kHead + "spec: {dbtCloudJobIds: [a]}\n",
       "spec.dbtCloudJobIds[0]: invalid type: string \"a\", expected i64 at line 3 column 25"},
      {kHead + "spec: {evaluateCacheTtl: soon}\n", ""},
      // Conditions keep their strict typing inside a compiled asset.
      {kHead + "spec:\n  onDrift:\n  - conditions:\n    - {type: SQL, name: 123, query: q}\n"
               "    conditionsRef: c\n    sync: {run: {type: Command, args: [make]}}\n"
               "    syncRefName: s\n",
       "spec.onDrift[0].conditions[0]: invalid type: integer `123`, expected a string at line 6 "
       "column 7"},
      {kHead + "spec:\n  onDrift:\n  - conditions:\n"
               "    - {type: Freshness, name: f, maxAge: 30, interval: 1m}\n"
               "    conditionsRef: c\n    sync: {run: {type: Command, args: [make]}}\n"
               "    syncRefName: s\n",
       "spec.onDrift[0].conditions[0]: invalid type: integer `30`, expected a string at line 6 "
       "column 7"},
      {kHead + "spec: {}\n---\n" + kHead + "spec: {}\n",
       "the text holds more than one YAML document at line 5 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = read_outcome(c.text);
    if (c.expected.empty()) {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Compiles `resources` (file name to text) into dir/target.
base::Result<CompileOutput, CompileError> compile_files(
    const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::remove_all(dir / "res");
  fs::create_directories(dir / "res");
  for (const auto& [name, text] : files) write_file(dir / "res" / name, text);
  return compile(dir / "res", dir / "target", std::nullopt);
}

std::string asset_doc(std::string_view name, std::string_view spec = "{}") {
  return "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: " + std::string(name) +
         "}\nspec: " + std::string(spec) + "\n";
}

TEST(WriteOutputTest, RoundTripsThroughTheReader) {
  TempDir dir;
  auto out = compile_files(
      dir, {{"a.yaml", asset_doc("a",
                                 "{connection: w, evaluateCacheTtl: 1d, onDrift: "
                                 "[{conditions: c, sync: s, with: {k: '1'}}]}") +
                           "---\napiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata: "
                           "{name: w}\nspec: {type: snowflake, account: a, user: u, database: d, "
                           "schema: s, warehouse: w, privateKeyPath: k, timeout: 90s}\n"
                           "---\napiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: "
                           "{name: c}\nspec: [{type: Command, name: x, run: ['{{ sync.k }}', "
                           "'true'], interval: 2m}]\n"
                           "---\napiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: s}\n"
                           "spec: {run: {type: Command, args: ['0x1F', '~', 'a: b']}}\n"}});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ResolvedAsset resolved = out->assets.at(0);
  resolved.dbt_cloud_job_ids = std::set<int64_t>{7, -2};
  ASSERT_TRUE(write_output(*out, dir / "target").ok());
  CompiledAsset back;
  ASSERT_EQ(read_outcome(read_file(dir / "target" / "assets" / "a.yaml"), &back), "ok");
  EXPECT_EQ(back.metadata, resolved.metadata);
  EXPECT_EQ(back.spec.on_drift, resolved.on_drift);
  EXPECT_EQ(back.spec.model_name, "a");
  EXPECT_EQ(back.connection, resolved.connection);
  EXPECT_EQ(back.spec.on_drift.at(0).conditions.at(0).name(), "x");

  auto text = compiled_asset_text(resolved);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(read_outcome(*text, &back), "ok");
  EXPECT_EQ(back.spec.dbt_cloud_job_ids, resolved.dbt_cloud_job_ids);
}

TEST(WriteOutputTest, RemovesOnlyTheFilesOfAssetsThatWereDeleted) {
  TempDir dir;
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("keep") + asset_doc("gone")}}).ok());
  write_file(dir / "target" / "assets" / "unrelated.yaml", "mine");
  write_file(dir / "target" / "notes.txt", "mine");
  ASSERT_TRUE(fs::exists(dir / "target" / "assets" / "gone.yaml"));

  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("keep")}}).ok());
  EXPECT_FALSE(fs::exists(dir / "target" / "assets" / "gone.yaml"));
  EXPECT_TRUE(fs::exists(dir / "target" / "assets" / "keep.yaml"));
  EXPECT_TRUE(fs::exists(dir / "target" / "assets" / "unrelated.yaml"));
  EXPECT_TRUE(fs::exists(dir / "target" / "notes.txt"));

  // A failing compile touches nothing, stale files included.
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("keep") + asset_doc("gone")}}).ok());
  ASSERT_FALSE(compile_files(dir, {{"a.yaml", asset_doc("keep", "{upstreams: [x]}")}}).ok());
  EXPECT_TRUE(fs::exists(dir / "target" / "assets" / "gone.yaml"));

  // Names from a hand-edited graph that could not have been written are never paths.
  write_file(dir / "target" / "graph.json",
             R"({"nodes": [{"name": "../escape", "kind": "Asset"}], "edges": []})");
  write_file(dir / "escape.yaml", "outside");
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("keep")}}).ok());
  EXPECT_TRUE(fs::exists(dir / "escape.yaml"));
}

TEST(WriteOutputTest, Failures) {
  TempDir dir;
  auto out = compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc("b")}});
  ASSERT_TRUE(out.ok());

  // The target's place is taken by a file, or by a link that leads nowhere: each failure names
  // what was to be made and what stood in the way.
  write_file(dir / "blocked", "");
  EXPECT_EQ(
      write_output(*out, dir / "blocked").error().to_string(),
      "failed to create " + (dir / "blocked/assets").string() + ": Not a directory (os error 20)");
  fs::create_symlink("gone", dir / "dangling");
  EXPECT_EQ(write_output(*out, dir / "dangling").error().to_string(),
            "failed to create " + (dir / "dangling/assets").string() + ": " +
                (dir / "dangling").string() + " is a symbolic link to nothing");

  // The second asset file cannot be written: nothing is put in place, neither the first file nor
  // a graph (the compile cases show an earlier graph kept as it was).
  fs::create_directories(dir / "half" / "assets" / "b.yaml");
  EXPECT_EQ(write_output(*out, dir / "half").error().to_string(),
            "failed to write " + (dir / "half/assets/b.yaml").string() +
                ": Is a directory (os error 21)");
  // The lock files aside, which the compile took before it wrote.
  EXPECT_EQ(testing::entry_names(dir / "half"),
            (std::vector<std::string>{std::string(kTargetLockFileName),
                                      std::string(kTargetPendingFileName), "assets"}));
  EXPECT_EQ(testing::entry_names(dir / "half" / "assets"), std::vector<std::string>{"b.yaml"});

  // Generated names pass the resource name rule before they become file names.
  CompileOutput bad;
  bad.assets.emplace_back().metadata.name = "../../etc/x";
  EXPECT_EQ(write_output(bad, dir / "bad").error().to_string(),
            "invalid spec for kind Asset: asset name '../../etc/x' cannot be used as a file name");
  EXPECT_FALSE(fs::exists(dir / "bad"));
}

TEST(WriteOutputTest, NamesAreCheckedBeforeAnyFileIsTouched) {
  TempDir dir;
  // A NUL would cut the second name back to the first one's file, which a later compile's stale
  // removal would then delete.
  auto nul = compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc("\"a.yaml\\0zz\"")}});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().to_string(),
            "invalid spec for kind Asset: metadata.name must not contain control characters");
  EXPECT_FALSE(fs::exists(dir / "target"));

  const std::string longest(kMaxAssetNameBytes, 'n');
  const std::string too_long = longest + "x";
  auto long_name = compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc(too_long)}});
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error().to_string(),
            "invalid spec for kind Asset: asset name '" + too_long +
                "' is too long to be a file name (251 bytes, at most 250)");
  EXPECT_FALSE(fs::exists(dir / "target"));

  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc(longest)}}).ok());
  EXPECT_TRUE(fs::exists(dir / "target" / "assets" / (longest + ".yaml")));
}

TEST(WriteOutputTest, UnchangedFilesAreLeftAlone) {
  TempDir dir;
  auto inode = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
  };
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("same") + asset_doc("changes")}}).ok());
  const fs::path same = dir / "target" / "assets" / "same.yaml";
  const fs::path changes = dir / "target" / "assets" / "changes.yaml";
  const auto same_before = inode(same);
  const std::string changes_before = read_file(changes);
  ASSERT_TRUE(compile_files(
                  dir, {{"a.yaml", asset_doc("same") + asset_doc("changes", "{autoSync: false}")}})
                  .ok());
  EXPECT_EQ(inode(same), same_before);
  EXPECT_NE(read_file(changes), changes_before);
}

// Every file below `dir` (temporaries included) with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return files;
}

// A caller that stops before the target is written (Ctrl-C in a long compile) finds the target as
// it was: no file of it is written, changed or left behind.
TEST(WriteOutputTest, AStopBeforeTheWriteChangesNothing) {
  TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  const fs::path target = dir / "target";
  const std::string stopped = "the compile was stopped before it wrote " + target.string();
  write_file(dir / "res" / "a.yaml", asset_doc("a"));
  auto first = compile(dir / "res", target, std::nullopt, stop.get_token());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), stopped);
  EXPECT_TRUE(first.error().by_stop());
  EXPECT_FALSE(fs::exists(target));

  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc("gone")}}).ok());
  const auto before = tree(target);
  write_file(dir / "res" / "a.yaml", asset_doc("a", "{autoSync: false}") + asset_doc("new"));
  auto second = compile(dir / "res", target, std::nullopt, stop.get_token());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), stopped);
  EXPECT_EQ(tree(target), before);

  // A key given where the target belongs is named by its kind, never shown.
  const std::string key = "-----BEGIN PRIVATE KEY-----\nSEKRET\n-----END PRIVATE KEY-----\n";
  auto keyed = write_output(CompileOutput{}, key, stop.get_token());
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error().to_string(),
            "the compile was stopped before it wrote PEM text of 61 bytes where a path belongs");
}

// The new graph waits in a temporary file beside the old one, like the asset files' new texts,
// before anything is renamed: a target folder that takes no new file while its assets folder
// does fails the compile with every file as it was.
TEST(WriteOutputTest, AGraphThatCannotBeWrittenChangesNoAssetFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the compile as another user";
  TempDir dir;
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc("b")}}).ok());
  // `a` changes and `b` is gone.
  write_file(dir / "res" / "a.yaml", asset_doc("a", "{autoSync: false}"));
  auto changed = compile(dir / "res", dir / "elsewhere", std::nullopt);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  const auto before = tree(dir / "target");
  // The other user may read everything and write in the assets folder alone.
  const std::string unreachable = testing::open_to_nobody(dir.path());
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  fs::permissions(dir.path(), fs::perms::others_read, fs::perm_options::add);
  fs::permissions(dir / "target" / "assets", fs::perms::all);
  const std::string outcome = testing::run_as_nobody([&] {
    if (::chdir(dir.path().c_str()) != 0) return std::string("no chdir");
    auto written = write_output(*changed, "target");
    return written.ok() ? std::string("ok") : written.error().to_string();
  });
  EXPECT_EQ(outcome, "failed to write target/graph.json: Permission denied (os error 13)");
  EXPECT_EQ(tree(dir / "target"), before);
}

// A compile killed midway leaves temporary files in the target. The next compile removes them at
// once, whether or not it changes a file: it sweeps under the target's lock, which every writer
// there holds, so none of them is still to be renamed, whatever process id it names (a writer in
// another pid namespace names one that means nothing here, dead or alive) and however young.
TEST(WriteOutputTest, EveryCompileSweepsEveryTemporaryUnderItsLock) {
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(::getppid());
  const auto old = base::kStaleTemporaryAge + std::chrono::minutes(1);
  struct Case {
    const char* what;
    std::string second_spec;
  };
  const Case cases[] = {{"nothing changed", "{}"}, {"an asset changed", "{autoSync: false}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a")}}).ok());
    const fs::path target = dir / "target";
    for (const fs::path& place : {target, target / "assets"}) {
      testing::write_aged(place / (".vrel-tmp-" + dead + "-0"), old);
      testing::write_aged(place / (".vrel-tmp-" + dead + "-1"), std::chrono::seconds(5));
      testing::write_aged(place / (".vrel-tmp-" + live + "-2"), old);
      testing::write_aged(place / ".vrel-tmp-1-3", std::chrono::seconds(0));
    }
    ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a", c.second_spec)}}).ok());
    EXPECT_EQ(
        testing::entry_names(target),
        (std::vector<std::string>{std::string(kTargetLockFileName),
                                  std::string(kTargetPendingFileName), "assets", "graph.json"}));
    EXPECT_EQ(testing::entry_names(target / "assets"), std::vector<std::string>{"a.yaml"});
  }
}

// The graph a target's compile leaves lists exactly the asset files there.
void expect_graph_lists_the_asset_files(const fs::path& target) {
  auto graph = load_graph(target);
  ASSERT_TRUE(graph.ok()) << graph.error().to_string();
  std::vector<std::string> listed;
  for (const GraphNode& node : graph->nodes) listed.push_back(node.name + ".yaml");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(testing::entry_names(target / "assets"), listed);
}

// Two compiles of one target started together, one adding assets and one removing others, one
// of them reaching the target through a symbolic link: they take turns, so each reads the graph
// the other left and the target ends as the later one describes it, with no file of a removed
// asset left unlisted and no listed asset without its file.
TEST(WriteOutputTest, TwoCompilesOfOneTargetTakeTurns) {
  TempDir dir;
  constexpr int kBase = 600;
  std::string base, adding, removing;
  for (int i = 0; i < kBase + 200; ++i) {
    const std::string doc = asset_doc("a" + std::to_string(i));
    if (i < kBase) base += doc;
    if (i < kBase - 150) removing += doc;
    adding += doc;
  }
  write_file(dir / "base" / "a.yaml", base);
  write_file(dir / "adding" / "a.yaml", adding);
  write_file(dir / "removing" / "a.yaml", removing);
  auto more = compile(dir / "adding", dir / "scratch", std::nullopt);
  auto fewer = compile(dir / "removing", dir / "scratch", std::nullopt);
  ASSERT_TRUE(more.ok() && fewer.ok());
  const fs::path target = dir / "target";
  fs::create_symlink("target", dir / "link");
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    fs::remove_all(target);
    ASSERT_TRUE(compile(dir / "base", target, std::nullopt).ok());
    std::latch start(2);
    auto run = [&](const CompileOutput& output, const fs::path& to) {
      start.arrive_and_wait();
      return write_output(output, to);
    };
    // Each starts first in turn.
    auto one = std::async(std::launch::async, run, std::cref(trial % 2 ? *more : *fewer),
                          trial % 2 ? target : dir / "link");
    auto two = std::async(std::launch::async, run, std::cref(trial % 2 ? *fewer : *more),
                          trial % 2 ? dir / "link" : target);
    auto first = one.get();
    auto second = two.get();
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    expect_graph_lists_the_asset_files(target);
  }
}

// Holds the flock of a target's lock file through an open file of its own, as another compile
// (in this process or any other) holds it while it writes.
base::UniqueFd hold_target_lock(const fs::path& target) {
  fs::create_directories(target);
  base::UniqueFd fd(
      ::open((target / kTargetLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

// A compile that finds its target locked by another writer (here one in another container,
// whose temporaries carry a process id that runs nowhere here) waits, through a symbolic link to
// the target too, touching nothing: the writer's temporaries stay, since they are still to be
// renamed. The wait ends at the caller's stop (Ctrl-C) or at its bound, each with the target as
// it was.
TEST(WriteOutputTest, ACompileWaitsForTheTargetsLockWithinItsStopAndBound) {
  TempDir dir;
  const fs::path target = dir / "target";
  ASSERT_TRUE(compile_files(dir, {{"a.yaml", asset_doc("a") + asset_doc("gone")}}).ok());
  write_file(dir / "res" / "a.yaml", asset_doc("a", "{autoSync: false}") + asset_doc("new"));
  auto changed = compile(dir / "res", dir / "scratch", std::nullopt);
  ASSERT_TRUE(changed.ok());
  fs::create_symlink("target", dir / "link");
  const std::string writer = std::to_string(testing::dead_pid());
  testing::write_aged(target / (".vrel-tmp-" + writer + "-0"), std::chrono::seconds(0));
  testing::write_aged(target / "assets" / (".vrel-tmp-" + writer + "-1"), std::chrono::seconds(0));
  const auto before = tree(target);
  const base::UniqueFd held = hold_target_lock(target);

  struct Case {
    const char* what;
    fs::path to;
    bool by_stop;
    std::string expected;
  } cases[] = {
      {"stopped", target, true, "the compile was stopped before it wrote " + target.string()},
      {"stopped through a link", dir / "link", true,
       "the compile was stopped before it wrote " + (dir / "link").string()},
      {"out of time", target, false,
       "failed to lock " + target.string() +
           ": another compile held it for 5 minutes, so this one wrote nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    std::stop_source stop;
    auto written = std::async(
        std::launch::async, [&] { return write_output(*changed, c.to, stop.get_token(), clock); });
    // A failing check below still ends the wait before the future's end is waited for.
    const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> ends(
        &stop, [](std::stop_source* s) { s->request_stop(); });
    const auto done = [&] {
      return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || done(); }));
    ASSERT_FALSE(done()) << "the compile did not wait for the lock";
    EXPECT_EQ(tree(target), before);
    if (c.by_stop) {
      stop.request_stop();
    } else {
      clock.advance(kTargetLockWait);
    }
    ASSERT_TRUE(testing::eventually(done));
    auto outcome = written.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), c.expected);
    EXPECT_EQ(outcome.error().by_stop(), c.by_stop);
    EXPECT_EQ(tree(target), before);
  }
}

// Two workspaces compiled in turn into one target by a child that is killed at a random moment:
// whatever the kill interrupted, every file a reader finds reads, and the next compile leaves
// exactly its own assets (no stale file survives a kill). Every kept asset changes between the
// two, and each holds assets the other lacks, so each compile rewrites and removes many files.
TEST(WriteOutputTest, KilledCompileLeavesNoTornOrStaleFile) {
  TempDir dir;
  constexpr int kAssets = 50;
  std::string first, second;
  for (int i = 0; i < kAssets; ++i) {
    const std::string n = std::to_string(i);
    first += asset_doc("kept_" + n, "{autoSync: false}") + asset_doc("first_" + n);
    second += asset_doc("kept_" + n, "{modelName: a_longer_model_name_" + n + "}") +
              asset_doc("second_" + n, "{modelName: m}");
  }
  write_file(dir / "one" / "a.yaml", first);
  write_file(dir / "two" / "a.yaml", second);
  const fs::path target = dir / "target";
  auto compile_one = [&](long i) {
    return compile(dir / (i % 2 == 0 ? "one" : "two"), target, std::nullopt).ok();
  };
  auto check = [&] {
    auto graph = load_graph(target);
    ASSERT_TRUE(graph.ok()) << graph.error().to_string();
    auto assets = load_compiled_assets(target, {}, {});
    ASSERT_TRUE(assets.ok()) << assets.error().to_string();
    for (const auto& [name, text] : *assets) {
      SCOPED_TRACE(name);
      ASSERT_EQ(read_outcome(text), "ok");
    }
    // The next compile cleans up after whatever the kill interrupted.
    ASSERT_TRUE(compile_one(1));
    auto after = load_compiled_assets(target, {}, {});
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->size(), 2u * kAssets);
    for (const auto& [name, text] : *after) EXPECT_FALSE(name.starts_with("first_")) << name;
  };
  // The kills spread over two whole compiles however fast this machine compiles; the outcome
  // asserted does not depend on where they land.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(compile_one(0));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  testing::run_kill_rounds(
      testing::KillRounds{.rounds = 20, .max_delay_us = static_cast<int>(2 * took.count())},
      compile_one, check);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
