// Asset status over a temporary state directory: the cached evaluation, the rows of the newest
// sync run written through the log store and the suspension record, each left out when absent,
// and the failures that end the whole call.
#include "runtime/status/status.h"
#include "base/quote.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/write.h"
#include "runtime/storage/local.h"
#include "support/as_nobody.h"
#include "support/hostile_paths.h"
#include "support/temp_dir.h"

namespace vrel::runtime::status {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::TempDir;
using vrel::testing::write_file;
using Names = std::vector<std::string>;

sync::result::StageResult stage(sync::result::Stage which, std::string started_at) {
  sync::result::StageResult out;
  out.stage = which;
  out.stdout_text = "out";
  out.started_at = started_at;
  out.finished_at = std::move(started_at);
  out.args = {"true"};
  return out;
}

// Kills a writer of the log database at `db` inside its transaction, which leaves a hot journal.
void kill_a_writer_inside_its_transaction(const fs::path& db_path) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A newer execution than the committed one, large enough to spill the page cache into the
    // database file, which puts the journal on disk first: that journal is then hot.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      _exit(2);
    }
    const int rc = sqlite3_exec(
        db,
        "PRAGMA cache_size = 10; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 20000) INSERT INTO sync_logs SELECT 'late' || i, 'run', 'orders', "
        "'sync', '2026-03-02T00:00:00+00:00', '2026-03-02T00:00:00+00:00', 0, NULL, NULL, "
        "'2026-03-02' FROM n;",
        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) _exit(3);
    ::raise(SIGKILL);
    _exit(4);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "child exit " << WEXITSTATUS(wait_status);
  ASSERT_TRUE(fs::exists(db_path.string() + "-journal"));
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    // A target of three assets; only the file names count for status.
    write_file(dir_ / "target/graph.json",
               R"({"nodes":[{"name":"orders","kind":"Asset"},{"name":"raw","kind":"Asset"},)"
               R"({"name":"stale","kind":"Asset"}],"edges":[]})");
    for (const char* name : {"orders", "raw", "stale"}) {
      write_file(dir_ / "target/assets" / (std::string(name) + ".yaml"), "kind: Asset\n");
    }
  }

  std::string status_json(const Names& selectors, std::optional<fs::path> cache,
                          std::optional<fs::path> suspended, const Names& excludes = {}) {
    auto result =
        asset_status(dir_ / "target", selectors, excludes, cache, db_, dir_ / "logs", suspended);
    return result.ok() ? base::json::dump_compact(to_json(*result))
                       : "error: " + result.error().to_string();
  }

  TempDir dir_;
  const fs::path db_ = dir_ / "logs.db";
  const fs::path cache_ = dir_ / "cache/evaluate";
  const fs::path suspended_ = dir_ / "suspended";
};

TEST_F(StatusTest, GathersWhatTheStateDirectoryKnowsOfEachAsset) {
  ASSERT_TRUE(storage::LocalCache(cache_)
                  .write(evaluate::result::AssetEvalResult::from_conditions(
                      "orders", {{"built", "Command",
                                  evaluate::result::ConditionStatus::drifted("missing")}}))
                  .ok());
  ASSERT_TRUE(storage::LocalSuspendedStore(suspended_)
                  .write({"orders", "failed 3 times", "2026-03-01T10:15:00+00:00", "e2"})
                  .ok());
  auto store = log::LogStore::open(db_, dir_ / "logs");
  ASSERT_TRUE(store.ok());
  using sync::result::Stage;
  sync::result::SyncExecutionResult older{
      "e1", "orders", {}, {stage(Stage::kRun, "2026-03-01T09:00:00+00:00")}, true};
  sync::result::SyncExecutionResult newer{"e2",
                                          "orders",
                                          {},
                                          {stage(Stage::kPre, "2026-03-01T10:00:00+00:00"),
                                           stage(Stage::kRun, "2026-03-01T10:00:01+00:00")},
                                          false};
  newer.stages[1].exit_code = 2;
  ASSERT_TRUE(store->write_sync_log(older).ok());
  auto files = store->write_sync_log(newer);
  ASSERT_TRUE(files.ok());

  const std::string row =
      R"({"executionId":"e2","stage":"{}","assetName":"orders","syncType":"sync",)"
      R"("startedAt":"{}","finishedAt":"{}","exitCode":{},"stdoutPath":"{}",)"
      R"("stderrPath":"{}","date":"2026-03-01"})";
  auto row_of = [&](std::size_t i, const char* stage_name, const char* at, int code) {
    std::string out = row;
    for (std::string value :
         {std::string(stage_name), std::string(at), std::string(at), std::to_string(code),
          (*files)[i].stdout_path.string(), (*files)[i].stderr_path.string()}) {
      out.replace(out.find("{}"), 2, value);
    }
    return out;
  };
  EXPECT_EQ(status_json({}, cache_, suspended_),
            R"({"assets":[{"asset":"orders","evaluation":{"assetName":"orders","ready":false,)"
            R"("conditions":[{"conditionName":"built","conditionType":"Command","status":)"
            R"({"state":"drifted","reason":"missing"}}]},"lastSync":[)" +
                row_of(0, "pre", "2026-03-01T10:00:00+00:00", 0) + "," +
                row_of(1, "run", "2026-03-01T10:00:01+00:00", 2) +
                R"(],"suspended":{"asset_name":"orders","reason":"failed 3 times",)"
                R"("suspended_at":"2026-03-01T10:15:00+00:00","execution_id":"e2"}},)"
                R"({"asset":"raw"},{"asset":"stale"}]})");

  // No suspension directory: no record is looked for.
  EXPECT_EQ(status_json({"raw", "orders"}, cache_, std::nullopt).find("suspended"),
            std::string::npos);
}

TEST_F(StatusTest, AMissingLogDatabaseIsNeitherOpenedNorCreated) {
  EXPECT_EQ(status_json({"orders"}, cache_, suspended_), R"({"assets":[{"asset":"orders"}]})");
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_EQ(status_json({"orders"}, cache_, suspended_, {"orders"}), R"({"assets":[]})");
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(StatusTest, WithoutACacheDirectoryTheStateDirectoryOfTheConfigurationServes) {
  const fs::path home = std::getenv("HOME");
  ASSERT_TRUE(storage::LocalCache(home / ".vrel/cache/evaluate")
                  .write(evaluate::result::AssetEvalResult::from_conditions("raw", {}))
                  .ok());
  EXPECT_EQ(status_json({"raw"}, std::nullopt, std::nullopt),
            R"({"assets":[{"asset":"raw","evaluation":{"assetName":"raw","ready":true,)"
            R"("conditions":[]}}]})");
}

TEST_F(StatusTest, AnyFailureEndsTheWholeCall) {
  struct Case {
    const char* what;
    fs::path file;  // written with `text`
    const char* text;
    std::string error_prefix;
  };
  // Each names the file it could not read.
  const Case cases[] = {
      {"a corrupt cache file", cache_ / "raw.json", "{not json",
       "error: failed to serialize/deserialize: " + (cache_ / "raw.json").string() + ": "},
      {"a corrupt suspension record", suspended_ / "raw.json", R"({"asset_name":"raw"})",
       "error: failed to serialize/deserialize: " + (suspended_ / "raw.json").string() + ": "},
      {"a log database that is no database", db_, "not a database at all, just text",
       "error: sqlite error: " + db_.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(c.file, c.text);
    const std::string got = status_json({}, cache_, suspended_);
    EXPECT_EQ(got.rfind(c.error_prefix, 0), 0u) << got;
    fs::remove(c.file);
  }
  const std::string got = status_json({}, cache_, suspended_, {});
  EXPECT_EQ(got.rfind("{\"assets\":", 0), 0u) << got;

  fs::remove_all(dir_ / "target");
  const std::string missing = status_json({}, cache_, suspended_);
  EXPECT_EQ(missing.rfind("error: failed to read assets directory: ", 0), 0u) << missing;
}

// Only "no such file" is absence: a cache, database or record that cannot be reached fails the
// call with its path, never shows an asset without its evaluation or history.
TEST_F(StatusTest, WhatCannotBeReachedIsAnErrorNamingItsPath) {
  for (const auto& hostile : vrel::testing::make_hostile_dirs(dir_ / "hostile")) {
    SCOPED_TRACE(hostile.what);
    const std::string os_text = ": " + base::os_error_text(hostile.error_number);
    struct Case {
      const char* what;
      std::optional<fs::path> cache;
      fs::path db;
      std::optional<fs::path> suspended;
      fs::path named;
    };
    const Case cases[] = {
        {"cache_dir", hostile.dir, db_, suspended_, hostile.dir / "orders.json"},
        {"db_path", cache_, hostile.dir / "logs.db", suspended_, hostile.dir / "logs.db"},
        {"suspended_dir", cache_, db_, hostile.dir, hostile.dir / "orders.json"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto result = asset_status(dir_ / "target", Names{"orders"}, {}, c.cache, c.db, dir_ / "logs",
                                 c.suspended);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), "I/O error: " + base::shown_path(c.named) + os_text);
    }
  }
}

// A writer killed inside its transaction leaves a hot journal. Status reads what was committed:
// SQLite rolls the journal back, as at any opening that may write, and no row of the
// unfinished transaction shows.
TEST_F(StatusTest, AWriterKilledInsideItsTransactionLeavesTheCommittedRows) {
  {
    auto store = log::LogStore::open(db_, dir_ / "logs");
    ASSERT_TRUE(store.ok());
    sync::result::SyncExecutionResult committed{
        "e1", "orders", {}, {stage(sync::result::Stage::kRun, "2026-03-01T09:00:00+00:00")}, true};
    ASSERT_TRUE(store->write_sync_log(committed).ok());
  }
  ASSERT_NO_FATAL_FAILURE(kill_a_writer_inside_its_transaction(db_));

  const std::string got = status_json({"orders"}, cache_, suspended_);
  EXPECT_NE(got.find(R"("lastSync":[{"executionId":"e1","stage":"run")"), std::string::npos) << got;
  EXPECT_EQ(got.find("late"), std::string::npos) << got;
  // The rolled-back database holds the committed row alone.
  auto store = log::LogStore::open(db_, dir_ / "logs");
  ASSERT_TRUE(store.ok());
  auto count = store->connection().prepare("SELECT count(*) FROM sync_logs");
  ASSERT_TRUE(count.ok() && *count->step());
  EXPECT_EQ(count->column_int64(0), 1);
}

// A user who may read the log database but not write it or its folder: SQLite must write to read
// after a killed writer (to roll its journal back) or from a WAL database (to make its -shm
// file), and a database that may not be opened at all says why. Each error names the database
// and the cause.
TEST_F(StatusTest, AReaderWhoMayNotWriteTheDatabaseIsToldWhy) {
  const std::string rollback =
      ": attempt to write a readonly database (a writer was interrupted inside a transaction, and "
      "rolling back its journal needs write access to the database and its folder)";
  const std::string wal =
      ": attempt to write a readonly database (the database is in WAL mode, and reading it needs "
      "write access to its folder and its -wal and -shm files)";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  auto committed = [](const fs::path& db) {
    auto store = log::LogStore::open(db, db.parent_path() / "logs");
    ASSERT_TRUE(store.ok());
    sync::result::SyncExecutionResult one{
        "e1", "orders", {}, {stage(sync::result::Stage::kRun, "2026-03-01T09:00:00+00:00")}, true};
    ASSERT_TRUE(store->write_sync_log(one).ok());
  };
  const Case cases[] = {
      {"a journal left by a killed writer",
       [&](const fs::path& db) {
         committed(db);
         kill_a_writer_inside_its_transaction(db);
       },
       rollback},
      {"a WAL database",
       [&](const fs::path& db) {
         committed(db);
         sqlite3* handle = nullptr;
         ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(handle, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(handle);
       },
       wal},
      {"a database at mode 000",
       [&](const fs::path& db) {
         committed(db);
         fs::permissions(db, fs::perms::none);
       },
       ": unable to open database file: Permission denied"},
  };
  if (std::string why = vrel::testing::open_to_nobody(dir_.path()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir state;
    ASSERT_TRUE(vrel::testing::open_to_nobody(state.path()).empty());
    const fs::path db = state / "logs.db";
    ASSERT_NO_FATAL_FAILURE(c.make(db));
    const std::string got = vrel::testing::run_as_nobody([&] {
      auto result = asset_status(dir_ / "target", Names{"orders"}, {}, cache_, db, state / "logs",
                                 std::nullopt);
      return result.ok() ? std::string("ok") : result.error().to_string();
    });
    EXPECT_EQ(got, "sqlite error: " + db.string() + c.error);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::status
