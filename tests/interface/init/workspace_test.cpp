/*
 * Tests of init_workspace, which sets up a base directory with a resources folder and a state
 * directory holding a local-backend config, a log database and a watermarks folder. Each test
 * works in a fresh TempDir and compares the text from outcome, either "ok" or the error's message.
 * Failures are therefore checked word for word, including the path that failed. Reruns must leave
 * existing files as they are, and watermark files are dropped only when the call had to create the
 * database.
 */
#include "interface/init/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vrel::interface::init {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns the result into one string so that a failing EXPECT_EQ prints the error text rather than a
// bare boolean.
std::string outcome(const base::Result<void, InitError>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

TEST(InitWorkspaceTest, CreatesTheWorkspaceAndLeavesItAsItIsOnARerun) {
  TempDir dir;
  const fs::path state = dir / "nested/state";
  // The state path sits two levels under the temp dir, so this call also shows that missing parent
  // directories are created.
  ASSERT_EQ(outcome(init_workspace(dir / "base", state)), "ok");
  EXPECT_TRUE(fs::is_directory(dir / "base/resources"));
  EXPECT_EQ(read_file(state / "config.yaml"), "backend:\n  type: local\n");
  EXPECT_TRUE(fs::is_regular_file(state / "logs.db"));
  EXPECT_TRUE(fs::is_directory(state / "watermarks"));
  // The stage output directory is made by the first sync that writes output.
  EXPECT_FALSE(fs::exists(state / "logs"));

  // A watermark and a resource are seeded so that the rerun below can show it keeps both.
  write_file(state / "watermarks/sync_logs.json", "{\"last_rowid\": 3}");
  write_file(dir / "base/resources/a.yaml", "kept");
  // The time is taken before the rerun, so an equal value afterwards shows logs.db was neither
  // rewritten nor recreated.
  const auto db_time = fs::last_write_time(state / "logs.db");
  ASSERT_EQ(outcome(init_workspace(dir / "base", state)), "ok");
  EXPECT_EQ(read_file(state / "config.yaml"), "backend:\n  type: local\n");
  EXPECT_EQ(read_file(state / "watermarks/sync_logs.json"), "{\"last_rowid\": 3}");
  EXPECT_EQ(read_file(dir / "base/resources/a.yaml"), "kept");
  EXPECT_EQ(fs::last_write_time(state / "logs.db"), db_time);
}

TEST(InitWorkspaceTest, KeepsAnExistingConfig) {
  TempDir dir;
  write_file(dir / "state/config.yaml", "backend:\n  type: s3\n");
  ASSERT_EQ(outcome(init_workspace(dir.path(), dir / "state")), "ok");
  EXPECT_EQ(read_file(dir / "state/config.yaml"), "backend:\n  type: s3\n");
}

TEST(InitWorkspaceTest, ANewDatabaseDropsTheOldWatermarks) {
  // In the false case the watermarks are written before any database exists, so the second call
  // creates logs.db and must drop them. In the true case the first call already made the database,
  // so they survive.
  for (const bool database_exists : {false, true}) {
    SCOPED_TRACE(database_exists ? "database exists" : "new database");
    TempDir dir;
    const fs::path state = dir / "state";
    if (database_exists) {
      ASSERT_EQ(outcome(init_workspace(dir.path(), state)), "ok");
    }
    // Only the two ordinary name.json files are affected. The bare ".json", the upper-case suffix,
    // the .bak copy and the file without an extension stay in both cases.
    for (const char* name : {"evaluate_logs.json", "sync_logs.json", "_last_export_time", ".json",
                             "upper.JSON", "sync_logs.json.bak"}) {
      write_file(state / "watermarks" / name, "x");
    }

    ASSERT_EQ(outcome(init_workspace(dir.path(), state)), "ok");
    EXPECT_EQ(fs::exists(state / "watermarks/evaluate_logs.json"), database_exists);
    EXPECT_EQ(fs::exists(state / "watermarks/sync_logs.json"), database_exists);
    for (const char* name : {"_last_export_time", ".json", "upper.JSON", "sync_logs.json.bak"}) {
      EXPECT_TRUE(fs::exists(state / "watermarks" / name)) << name;
    }
    EXPECT_TRUE(fs::exists(state / "logs.db"));
  }
}

// A state directory is a path, never an SQLite URI: "file:st" is the folder of that name in the
// working directory, database and all.
TEST(InitWorkspaceTest, AStateDirectoryNamedLikeAUriIsThatFolder) {
  TempDir dir;
  // A relative path, so it resolves against the process working directory rather than the temp
  // dir; that is why the test removes it itself at the end.
  const fs::path state = "file:st";
  ASSERT_EQ(outcome(init_workspace(dir.path(), state)), "ok");
  EXPECT_TRUE(fs::is_regular_file(state / "logs.db"));
  EXPECT_TRUE(fs::is_directory(state / "watermarks"));
  // Had the path been taken as an SQLite URI, the database would have been created under "st".
  EXPECT_FALSE(fs::exists("st"));
  fs::remove_all(state);
}

TEST(InitWorkspaceTest, Failures) {
  TempDir dir;
  // An empty regular file placed where later calls expect a directory.
  write_file(dir / "file", "");
  EXPECT_EQ(outcome(init_workspace(dir / "file", dir / "state")),
            "I/O error: " + (dir / "file/resources").string() + ": Not a directory");
  EXPECT_EQ(outcome(init_workspace(dir.path(), dir / "file/state")),
            "I/O error: " + (dir / "file/state").string() + ": Not a directory");

  // A directory where the database file belongs makes opening it fail. Only the prefix is checked,
  // since the rest is SQLite's own text.
  fs::create_directories(dir / "db_is_dir/logs.db");
  const std::string log_error = outcome(init_workspace(dir.path(), dir / "db_is_dir"));
  EXPECT_TRUE(log_error.starts_with("log error: sqlite error: ")) << log_error;

  // A watermark that cannot be removed ends the call.
  fs::create_directories(dir / "stuck/watermarks/dir.json");
  // The "stuck" state dir has no logs.db, so the call treats the database as new and tries to drop
  // dir.json. Removing it fails because it is a directory.
  EXPECT_EQ(outcome(init_workspace(dir.path(), dir / "stuck")),
            "I/O error: " + (dir / "stuck/watermarks/dir.json").string() + ": Is a directory");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::init
