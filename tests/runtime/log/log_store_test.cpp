#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "runtime/log/file.h"
#include "runtime/log/log_store.h"
#include "runtime/log/sqlite.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vrel::runtime::log {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using sync::result::Stage;
using sync::result::StageResult;
using sync::result::SyncExecutionResult;
using testing::read_file;
using testing::TempDir;

AssetEvalResult eval_result(std::vector<ConditionResult> conditions) {
  return AssetEvalResult::from_conditions("orders", std::move(conditions));
}

StageResult stage(Stage which, std::string started_at, std::string out = "", std::string err = "",
                  int exit_code = 0) {
  return StageResult{which, exit_code, std::move(out), std::move(err), started_at, started_at, {}};
}

// Runs a query and gives its rows as "|"-joined texts (NULL as "<null>").
std::vector<std::string> rows(LogStore& store, const std::string& sql) {
  auto stmt = store.connection().prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error().to_string();
  std::vector<std::string> out;
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) row += "|";
      row += stmt->column_type(i) == SQLITE_NULL ? "<null>" : std::string(stmt->column_text(i));
    }
    out.push_back(row);
  }
  return out;
}

class LogStoreTest : public ::testing::Test {
 protected:
  LogStore open() {
    auto store = LogStore::open(dir_ / "logs.db", dir_ / "logs");
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return std::move(store).value();
  }
  TempDir dir_;
};

TEST(LogSchemaTest, BatchTextIsExact) {
  const std::string expected =
      "CREATE TABLE IF NOT EXISTS evaluate_logs (\n"
      "            evaluation_id  TEXT NOT NULL,\n"
      "            condition_name TEXT NOT NULL,\n"
      "            asset_name     TEXT NOT NULL,\n"
      "            condition_type TEXT,\n"
      "            started_at     TEXT NOT NULL,\n"
      "            finished_at    TEXT NOT NULL,\n"
      "            result         TEXT NOT NULL,\n"
      "            detail         TEXT DEFAULT '',\n"
      "            date           TEXT NOT NULL,\n"
      "            PRIMARY KEY (evaluation_id, condition_name)\n"
      "        );\n\n"
      "        CREATE TABLE IF NOT EXISTS sync_logs (\n"
      "            execution_id TEXT    NOT NULL,\n"
      "            stage        TEXT    NOT NULL,\n"
      "            asset_name   TEXT    NOT NULL,\n"
      "            sync_type    TEXT    NOT NULL,\n"
      "            started_at   TEXT    NOT NULL,\n"
      "            finished_at  TEXT    NOT NULL,\n"
      "            exit_code    INTEGER,\n"
      "            stdout_path  TEXT,\n"
      "            stderr_path  TEXT,\n"
      "            date         TEXT    NOT NULL,\n"
      "            PRIMARY KEY (execution_id, stage)\n"
      "        );\n\n"
      "        CREATE TABLE IF NOT EXISTS sync_evaluations (\n"
      "            execution_id  TEXT NOT NULL,\n"
      "            evaluation_id TEXT NOT NULL,\n"
      "            PRIMARY KEY (execution_id, evaluation_id)\n"
      "        );";
  EXPECT_EQ(kSchema, expected);
}

TEST_F(LogStoreTest, OpenFailsInMissingDirectoryAndKeepsExistingRows) {
  auto missing = LogStore::open(dir_ / "nope" / "logs.db", dir_ / "logs");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, LogError::Kind::kSqlite);
  EXPECT_EQ(missing.error().to_string(),
            "sqlite error: " + (dir_ / "nope" / "logs.db").string() +
                ": unable to open database file: No such file or directory");

  {
    LogStore store = open();
    ASSERT_TRUE(
        store.write_sync_lock_log("e1", "orders", 1, "waiting", "2024-05-06T07:08:09Z").ok());
  }
  LogStore again = open();
  EXPECT_EQ(rows(again, "SELECT stage FROM sync_logs"), std::vector<std::string>{"lock_retry_1"});
  EXPECT_FALSE(fs::exists(dir_ / "logs"));  // the stage-log directory is not created by open
}

// The tables come in one commit: a reader of a new database finds all of them or none (a database
// it knows to be new), and an open that fails part-way leaves none behind.
TEST_F(LogStoreTest, TheSchemaIsCreatedWhole) {
  const auto tables = [](Database& db) {
    auto query = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
        "('evaluate_logs', 'sync_logs', 'sync_evaluations') ORDER BY name");
    EXPECT_TRUE(query.ok());
    std::vector<std::string> names;
    while (*query->step()) names.emplace_back(query->column_text(0));
    return names;
  };
  const std::vector<std::string> all{"evaluate_logs", "sync_evaluations", "sync_logs"};
  {
    SCOPED_TRACE("a reader polls while databases are created");
    constexpr int kDatabases = 40;
    std::atomic<int> created = 0;
    std::thread opener([&] {
      for (int i = 0; i < kDatabases; ++i) {
        EXPECT_TRUE(LogStore::open(dir_ / fmt::format("{}.db", i), dir_ / "logs").ok());
        created = i + 1;
      }
    });
    for (int i = 0; i < kDatabases; ++i) {
      const fs::path db_path = dir_ / fmt::format("{}.db", i);
      for (;;) {
        const bool done = created > i;
        if (fs::exists(db_path)) {
          auto reader = Database::open(db_path.native(), 5000, Database::Access::kExisting);
          ASSERT_TRUE(reader.ok()) << reader.error().to_string();
          const auto seen = tables(*reader);
          if (!seen.empty()) {
            EXPECT_EQ(seen, all);
          }
          if (seen == all) break;
        }
        ASSERT_FALSE(done) << "created without its tables";
      }
    }
    opener.join();
  }
  {
    SCOPED_TRACE("an open that fails part-way");
    const fs::path db_path = dir_ / "clash.db";
    {
      auto db = Database::open(db_path.native(), 5000);
      ASSERT_TRUE(db.ok());
      // An index may not share a table's name, so the second table cannot be made.
      ASSERT_TRUE(db->exec("CREATE TABLE other (x); CREATE INDEX sync_logs ON other (x)").ok());
    }
    auto store = LogStore::open(db_path, dir_ / "logs");
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().to_string().find("there is already an index named sync_logs"),
              std::string::npos)
        << store.error().to_string();
    auto db = Database::open(db_path.native(), 5000, Database::Access::kExisting);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(tables(*db), std::vector<std::string>{});
  }
}

// SQLite would open a FIFO or a device as a database, and write a journal beside the device.
TEST_F(LogStoreTest, WhatIsNotARegularFileIsRefusedAndNothingIsCreated) {
  fs::create_directories(dir_ / "odd");
  ASSERT_EQ(::mkfifo((dir_ / "odd" / "fifo.db").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "odd" / "zero.db");
  for (const char* name : {"fifo.db", "zero.db"}) {
    SCOPED_TRACE(name);
    const fs::path db = dir_ / "odd" / name;
    using Open = std::function<LogResult<LogStore>()>;
    for (const Open& open_store :
         {Open([&] { return LogStore::open(db, dir_ / "logs"); }),
          Open([&] { return LogStore::open_existing(db, dir_ / "logs"); })}) {
      auto opened = open_store();
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().to_string(),
                "sqlite error: " + db.string() + " is not a regular file");
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "odd"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.db", "zero.db"}));
}

// A path is a file name: "file:..." and ":memory:" are the files of those names in the working
// directory, never a URI whose parameters would open another file, read-only or without locks,
// nor a database in memory whose rows would be lost.
TEST_F(LogStoreTest, ANameSQLiteWouldReadOtherwiseIsAFileName) {
  for (const fs::path name : {"file:uri.db?mode=ro&immutable=1", ":memory:"}) {
    SCOPED_TRACE(name.string());
    {
      auto store = LogStore::open(name, dir_ / "logs");
      ASSERT_TRUE(store.ok()) << store.error().to_string();
      ASSERT_TRUE(
          store->write_sync_lock_log("e1", "orders", 1, "waiting", "2024-05-06T07:08:09Z").ok());
    }
    EXPECT_TRUE(fs::is_regular_file(name));
    EXPECT_FALSE(fs::exists("uri.db"));
    auto existing = LogStore::open_existing(name, dir_ / "logs");
    ASSERT_TRUE(existing.ok()) << existing.error().to_string();
    EXPECT_EQ(existing->latest_sync_log("orders")->size(), 1u);
    fs::remove(name);
  }
  // Nothing of that name: open_existing creates none, whatever the name asks for.
  const fs::path absent = "file:absent.db?mode=rwc";
  auto none = LogStore::open_existing(absent, dir_ / "logs");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "sqlite error: " + absent.string() +
                ": unable to open database file: No such file or directory");
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_FALSE(fs::exists("absent.db"));
}

TEST_F(LogStoreTest, EvaluateLogWritesOneRowPerCondition) {
  LogStore store = open();
  auto result = eval_result({{"fresh", "Freshness", ConditionStatus::ready()},
                             {"count", "SQL", ConditionStatus::drifted("too few rows")}});
  ASSERT_TRUE(
      store.write_evaluate_log("ev1", result, "2024-05-06T07:08:09Z", "2024-05-06T07:08:10Z").ok());
  EXPECT_EQ(rows(store, "SELECT * FROM evaluate_logs ORDER BY rowid"),
            (std::vector<std::string>{
                "ev1|fresh|orders|Freshness|2024-05-06T07:08:09Z|2024-05-06T07:08:10Z|Ready||"
                "2024-05-06",
                "ev1|count|orders|SQL|2024-05-06T07:08:09Z|2024-05-06T07:08:10Z|Drifted|too few "
                "rows|2024-05-06"}));

  // An evaluation without conditions stores nothing and succeeds.
  ASSERT_TRUE(store.write_evaluate_log("ev2", eval_result({}), "2024-05-06", "2024-05-06").ok());
  EXPECT_EQ(rows(store, "SELECT count(*) FROM evaluate_logs"), std::vector<std::string>{"2"});
}

TEST_F(LogStoreTest, EvaluateLogIsAllOrNothing) {
  LogStore store = open();
  auto twice = eval_result(
      {{"same", "SQL", ConditionStatus::ready()}, {"same", "SQL", ConditionStatus::ready()}});
  auto failed = store.write_evaluate_log("ev1", twice, "2024-05-06T07:08:09Z", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, LogError::Kind::kSqlite);
  EXPECT_EQ(rows(store, "SELECT count(*) FROM evaluate_logs"), std::vector<std::string>{"0"});

  auto bad_time =
      store.write_evaluate_log("ev2", eval_result({{"a", "SQL", {}}}), "2024-5-06T07:08:09Z", "x");
  ASSERT_FALSE(bad_time.ok());
  EXPECT_EQ(bad_time.error().to_string(), "invalid timestamp format: 2024-5-06T07:08:09Z");
  EXPECT_EQ(rows(store, "SELECT count(*) FROM evaluate_logs"), std::vector<std::string>{"0"});
}

// Many evaluations, one commit: each entry stands or falls alone, as write_evaluate_log would.
TEST_F(LogStoreTest, EvaluateLogsShareOneTransactionAndFailOneByOne) {
  LogStore store = open();
  auto one = eval_result({{"a", "SQL", ConditionStatus::ready()}});
  auto twice = eval_result(
      {{"same", "SQL", ConditionStatus::ready()}, {"same", "SQL", ConditionStatus::ready()}});
  const EvaluateLogEntry entries[] = {
      {"ev1", &one, "2024-05-06T07:08:09Z", "x"},
      {"ev2", &twice, "2024-05-06T07:08:09Z", "x"},  // a repeated key: no row of it stays
      {"ev3", &one, "2024-5-06T07:08:09Z", "x"},     // a bad time
      {"ev4", &one, "2024-05-07T07:08:09Z", "x"},
  };
  auto outcomes = store.write_evaluate_logs(entries);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].ok());
  ASSERT_FALSE(outcomes[1].ok());
  EXPECT_EQ(outcomes[1].error().kind, LogError::Kind::kSqlite);
  ASSERT_FALSE(outcomes[2].ok());
  EXPECT_EQ(outcomes[2].error().to_string(), "invalid timestamp format: 2024-5-06T07:08:09Z");
  EXPECT_TRUE(outcomes[3].ok());
  EXPECT_EQ(rows(store, "SELECT evaluation_id, date FROM evaluate_logs ORDER BY rowid"),
            (std::vector<std::string>{"ev1|2024-05-06", "ev4|2024-05-07"}));
  EXPECT_TRUE(store.write_evaluate_logs({}).empty());
}

TEST(ParseDateTest, TakesTheDateByShape) {
  struct Case {
    std::string input;
    std::string date;  // empty: fails
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06"},
      {"2024-05-06", "2024-05-06"},
      {"abcd-ef-gh rest", "abcd-ef-gh"},  // parts are not tested for digits
      {"2024-5-06T07:08:09Z", ""},
      {"2024-05-0", ""},
      {"", ""},
      {"2024/05/06T", ""},
      {"2024-05-6-T", ""},
      {"2024-05-0\xC3\xA9", ""},  // the cut falls inside a two-byte character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto date = parse_date(c.input);
    if (c.date.empty()) {
      ASSERT_FALSE(date.ok());
      EXPECT_EQ(date.error().to_string(), "invalid timestamp format: " + c.input);
    } else {
      ASSERT_TRUE(date.ok());
      EXPECT_EQ(*date, c.date);
    }
  }
}

TEST_F(LogStoreTest, SyncLogRejectsUnusableAssetNames) {
  LogStore store = open();
  for (const std::string& name :
       std::vector<std::string>{"a/b", "..", "x..y", "", ".", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    SyncExecutionResult result{"e1", name, {}, {stage(Stage::kRun, "2024-05-06T07:08:09Z")}, true};
    auto written = store.write_sync_log(result);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), "invalid asset name: " + name);
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  SyncExecutionResult dotted{"e1", "a.b", {}, {stage(Stage::kRun, "2024-05-06T07:08:09Z")}, true};
  EXPECT_TRUE(store.write_sync_log(dotted).ok());
}

TEST_F(LogStoreTest, SyncLogWritesStageFilesAndRows) {
  LogStore store = open();
  SyncExecutionResult result{"e1",
                             "orders",
                             {},
                             {stage(Stage::kPre, "2024-05-06T07:08:09+00:00", "prep\n", "", 0),
                              stage(Stage::kRun, "2024-05-06T07:08:09.5+00:00", "", "", 3)},
                             false};
  auto paths = store.write_sync_log(result);
  ASSERT_TRUE(paths.ok()) << paths.error().to_string();
  ASSERT_EQ(paths->size(), 2u);
  fs::path day = dir_ / "logs" / "orders" / "2024" / "05" / "06";
  EXPECT_EQ((*paths)[1].stdout_path, day / "2024-05-06T07-08-09.5+00-00_run.stdout");
  EXPECT_EQ((*paths)[1].stderr_path, day / "2024-05-06T07-08-09.5+00-00_run.stderr");
  EXPECT_EQ(read_file((*paths)[0].stdout_path), "prep\n");
  EXPECT_EQ(read_file((*paths)[1].stdout_path), "");
  EXPECT_EQ(read_file((*paths)[1].stderr_path), "");

  EXPECT_EQ(rows(store, "SELECT * FROM sync_logs ORDER BY rowid")[1],
            "e1|run|orders|sync|2024-05-06T07:08:09.5+00:00|2024-05-06T07:08:09.5+00:00|3|" +
                (day / "2024-05-06T07-08-09.5+00-00_run.stdout").string() + "|" +
                (day / "2024-05-06T07-08-09.5+00-00_run.stderr").string() + "|2024-05-06");

  // The same run again fails on the key; its output is rewritten, the first rows stay.
  result.stages[0].stdout_text = "second";
  auto again = store.write_sync_log(result);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, LogError::Kind::kSqlite);
  EXPECT_EQ(read_file((*paths)[0].stdout_path), "second");
  EXPECT_EQ(rows(store, "SELECT count(*) FROM sync_logs"), std::vector<std::string>{"2"});
}

// A run whose rows cannot be stored leaves none of the output files it created; files written
// by an earlier run stay where its rows point.
TEST_F(LogStoreTest, FailedSyncLogRemovesTheFilesItCreated) {
  LogStore store = open();
  SyncExecutionResult first{
      "e1", "orders", {}, {stage(Stage::kRun, "2024-05-06T07:08:09Z", "kept")}, true};
  auto kept = store.write_sync_log(first);
  ASSERT_TRUE(kept.ok());

  // Two run stages share the row key: the second insert fails and the transaction rolls back.
  SyncExecutionResult clash{"e2",
                            "orders",
                            {},
                            {stage(Stage::kRun, "2024-05-07T01:00:00Z", "a"),
                             stage(Stage::kRun, "2024-05-07T02:00:00Z", "b")},
                            true};
  auto failed = store.write_sync_log(clash);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, LogError::Kind::kSqlite);
  const fs::path day = dir_ / "logs/orders/2024/05/07";
  for (const char* name : {"2024-05-07T01-00-00Z_run.stdout", "2024-05-07T01-00-00Z_run.stderr",
                           "2024-05-07T02-00-00Z_run.stdout", "2024-05-07T02-00-00Z_run.stderr"}) {
    EXPECT_FALSE(fs::exists(day / name)) << name;
  }
  EXPECT_EQ(read_file((*kept)[0].stdout_path), "kept");
  EXPECT_EQ(rows(store, "SELECT execution_id FROM sync_logs"), std::vector<std::string>{"e1"});
}

TEST_F(LogStoreTest, SyncLogWithBadSecondStageStoresNoRow) {
  LogStore store = open();
  SyncExecutionResult result{
      "e1",
      "orders",
      {},
      {stage(Stage::kPre, "2024-05-06T07:08:09Z", "out"), stage(Stage::kRun, "yesterday")},
      true};
  auto written = store.write_sync_log(result);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), "invalid timestamp format: yesterday");
  EXPECT_EQ(rows(store, "SELECT count(*) FROM sync_logs"), std::vector<std::string>{"0"});
  // Checked before any output is written: no file is left that no row points to.
  EXPECT_FALSE(fs::exists(dir_ / "logs/orders/2024/05/06/2024-05-06T07-08-09Z_pre.stdout"));

  // A start time with a slash would move the output file elsewhere.
  result.stages = {stage(Stage::kRun, "2024-05-06/../../../x")};
  EXPECT_EQ(store.write_sync_log(result).error().kind, LogError::Kind::kInvalidTimestamp);
}

TEST_F(LogStoreTest, StageFileFailureIsIoError) {
  testing::write_file(dir_ / "logs" / "orders", "a file where a directory belongs");
  LogStore store = open();
  SyncExecutionResult result{
      "e1", "orders", {}, {stage(Stage::kRun, "2024-05-06T07:08:09Z")}, true};
  auto written = store.write_sync_log(result);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, LogError::Kind::kIo);
  EXPECT_TRUE(written.error().to_string().starts_with("I/O error: "));
}

// An output file's place that cannot be looked at (here a link loop) fails the write with its
// path before anything is written, and is never taken for a file of the write's own, to be
// removed when the write fails.
TEST_F(LogStoreTest, AnOutputFileThatCannotBeLookedAtIsNotTakenForOneToMake) {
  const fs::path day = dir_ / "logs/orders/2024/05/06";
  fs::create_directories(day);
  const fs::path loop = day / "2024-05-06T07-08-09Z_run.stdout";
  fs::create_symlink(loop.filename(), loop);
  LogStore store = open();
  SyncExecutionResult result{
      "e1", "orders", {}, {stage(Stage::kRun, "2024-05-06T07:08:09Z")}, true};
  auto written = store.write_sync_log(result);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(),
            "I/O error: " + loop.string() + ": Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(loop));
}

TEST_F(LogStoreTest, LatestSyncLogPicksNewestExecution) {
  LogStore store = open();
  EXPECT_TRUE(store.latest_sync_log("orders")->empty());

  SyncExecutionResult run{
      "e1",
      "orders",
      {},
      {stage(Stage::kRun, "2024-05-06T07:08:10Z"), stage(Stage::kPre, "2024-05-06T07:08:09Z")},
      true};
  ASSERT_TRUE(store.write_sync_log(run).ok());
  auto latest = store.latest_sync_log("orders");
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].stage, "pre");  // oldest stage first
  EXPECT_EQ((*latest)[1].exit_code, 0);

  ASSERT_TRUE(store.write_sync_lock_log("e2", "orders", 7, "waiting", "2024-05-07T00:00:00Z").ok());
  latest = store.latest_sync_log("orders");
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(to_json((*latest)[0]).dump(),
            R"({"executionId":"e2","stage":"lock_retry_7","assetName":"orders",)"
            R"("syncType":"waiting","startedAt":"2024-05-07T00:00:00Z",)"
            R"("finishedAt":"2024-05-07T00:00:00Z","exitCode":null,"stdoutPath":null,)"
            R"("stderrPath":null,"date":"2024-05-07"})");

  // The same lock row twice collides on the key, unless it is to replace the row there.
  EXPECT_EQ(
      store.write_sync_lock_log("e2", "orders", 7, "waiting", "2024-05-07T00:00:00Z").error().kind,
      LogError::Kind::kSqlite);
  ASSERT_TRUE(store
                  .write_sync_lock_log("e2", "orders", 7, "skipped", "2024-05-08T00:00:01Z",
                                       LogStore::LockRowConflict::kReplace)
                  .ok());
  latest = store.latest_sync_log("orders");
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ(to_json((*latest)[0]).dump(),
            R"({"executionId":"e2","stage":"lock_retry_7","assetName":"orders",)"
            R"("syncType":"skipped","startedAt":"2024-05-08T00:00:01Z",)"
            R"("finishedAt":"2024-05-08T00:00:01Z","exitCode":null,"stdoutPath":null,)"
            R"("stderrPath":null,"date":"2024-05-08"})");
}

TEST_F(LogStoreTest, LatestSyncLogRefusesRowsOfTheWrongShape) {
  LogStore store = open();
  struct Case {
    const char* sql;
  };
  const Case cases[] = {
      {"INSERT INTO sync_logs VALUES ('e','run','a','sync','2024-01-01','x',1,NULL,NULL,x'00')"},
      {"INSERT INTO sync_logs VALUES ('e','run','a','sync','2024-01-01','x',4294967296,NULL,"
       "NULL,'d')"},
      {"INSERT INTO sync_logs VALUES ('e','run','a','sync','2024-01-01','x','one',NULL,NULL,"
       "'d')"},
      {"INSERT INTO sync_logs VALUES (CAST(x'ff' AS TEXT),'run','a','sync','2024-01-01','x',1,"
       "NULL,NULL,'d')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(store.connection().exec("DELETE FROM sync_logs").ok());
    ASSERT_TRUE(store.connection().exec(c.sql).ok());
    auto latest = store.latest_sync_log("a");
    ASSERT_FALSE(latest.ok());
    EXPECT_EQ(latest.error().kind, LogError::Kind::kSqlite);
  }
}

TEST_F(LogStoreTest, TwoConnectionsWriteAtOnce) {
  { open(); }  // create the schema before the writers race for it
  constexpr int kPerWriter = 100;
  auto writer = [&](std::string prefix) {
    LogStore store = open();
    for (int i = 0; i < kPerWriter; ++i) {
      auto result = eval_result({{"c", "SQL", ConditionStatus::ready()}});
      ASSERT_TRUE(store
                      .write_evaluate_log(prefix + std::to_string(i), result,
                                          "2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z")
                      .ok());
      ASSERT_TRUE(store
                      .write_sync_lock_log(prefix + std::to_string(i), "orders", 1, "waiting",
                                           "2024-05-06T07:08:09Z")
                      .ok());
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  LogStore reader = open();
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM evaluate_logs"), std::vector<std::string>{"200"});
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM sync_logs"), std::vector<std::string>{"200"});
}

// Connections of one process to one file wait for each other's write transactions however long
// they last; the busy timeout is left to writers of other processes.
TEST_F(LogStoreTest, WritersOfOneProcessTakeTurnsBeyondTheBusyTimeout) {
  { open(); }
  constexpr int kBusyTimeoutMs = 20;
  auto first = Database::open((dir_ / "logs.db").native(), kBusyTimeoutMs);
  auto second = Database::open((dir_ / "logs.db").native(), kBusyTimeoutMs);
  ASSERT_TRUE(first.ok() && second.ok());
  auto holding = Transaction::begin(*first);
  ASSERT_TRUE(holding.ok());
  ASSERT_TRUE(first->exec("INSERT INTO sync_evaluations VALUES ('e1', 'v1')").ok());

  std::promise<SqliteResult<void>> written;
  std::thread writer([&] {
    auto run = [&]() -> SqliteResult<void> {
      auto tx = VREL_TRY(Transaction::begin(*second));
      VREL_TRY_VOID(second->exec("INSERT INTO sync_evaluations VALUES ('e2', 'v2')"));
      return tx.commit();
    };
    written.set_value(run());
  });
  // Leave the second writer many busy timeouts in which it could give up.
  auto outcome = written.get_future();
  outcome.wait_for(std::chrono::milliseconds(50 * kBusyTimeoutMs));
  ASSERT_TRUE(holding->commit().ok());
  auto result = outcome.get();
  writer.join();
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  LogStore reader = open();
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM sync_evaluations"), std::vector<std::string>{"2"});
}

// A statement that finds the database locked by another connection waits for it, for as long as
// its busy timeout allows, and the stop given at the opening ends that wait at once however long
// the timeout: a caller's Ctrl-C never waits for another process's write.
TEST_F(LogStoreTest, AStatementWaitsForALockedDatabaseUntilItsStop) {
  { open(); }
  const std::string path = (dir_ / "logs.db").native();
  constexpr int kLongerThanTheWatchdogMs = 10 * 60 * 1000;
  constexpr auto kWatchdog = std::chrono::seconds(60);
  auto holder = Database::open(path, kLongerThanTheWatchdogMs);
  // Exclusive: readers are kept out too.
  ASSERT_TRUE(holder.ok() && holder->exec("BEGIN EXCLUSIVE").ok());
  struct Release {
    Database& holder;
    ~Release() { (void)holder.exec("ROLLBACK"); }
  } release{*holder};

  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "let in");
    std::stop_source stop;
    auto reader = Database::open(path, kLongerThanTheWatchdogMs, Database::Access::kExisting,
                                 stop.get_token());
    ASSERT_TRUE(reader.ok());
    std::promise<SqliteResult<void>> read;
    auto outcome = read.get_future();
    std::jthread thread([&] { read.set_value(reader->exec("SELECT count(*) FROM sync_logs")); });
    // It waits, rather than fail at once.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (stopped) {
      stop.request_stop();
    } else {
      ASSERT_TRUE(holder->exec("COMMIT").ok());
    }
    if (outcome.wait_for(kWatchdog) != std::future_status::ready) {
      // Let the reader go, so that the test ends.
      (void)holder->exec("COMMIT");
      FAIL() << "the wait did not end";
    }
    auto result = outcome.get();
    if (stopped) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code & 0xff, SQLITE_BUSY) << result.error().to_string();
      EXPECT_TRUE(result.error().by_stop);
    } else {
      EXPECT_TRUE(result.ok()) << result.error().to_string();
    }
  }
}

// Only a wait for another connection's lock that the stop ended is a stop: a wait its time limit
// ended is none, and neither is a statement that fails otherwise as the stop comes, nor one that
// fails after a wait the stop ended, whichever way the statement runs (exec, or a prepared
// statement's step) and in the store's opening too.
TEST_F(LogStoreTest, OnlyAWaitTheStopEndsIsAStop) {
  { open(); }
  const std::string path = (dir_ / "logs.db").native();
  constexpr int kLongerThanTheWatchdogMs = 10 * 60 * 1000;
  auto holder = Database::open(path, kLongerThanTheWatchdogMs);
  ASSERT_TRUE(holder.ok());
  const char* const kNullKey = "INSERT INTO sync_evaluations VALUES (NULL, 'v')";
  struct Case {
    const char* name;
    bool locked;  // another connection holds the file exclusively
    bool stop;    // the caller's stop has come
    int limit_ms;
    const char* sql;
    int code;  // the primary result code
    bool by_stop;
  };
  const Case cases[] = {
      {"the stop ends the wait", true, true, kLongerThanTheWatchdogMs,
       "SELECT count(*) FROM sync_logs", SQLITE_BUSY, true},
      {"the time limit ends the wait", true, false, 20, "SELECT count(*) FROM sync_logs",
       SQLITE_BUSY, false},
      {"it fails otherwise as the stop comes", false, true, kLongerThanTheWatchdogMs, kNullKey,
       SQLITE_CONSTRAINT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    auto reader = Database::open(path, c.limit_ms, Database::Access::kExisting, stop.get_token());
    ASSERT_TRUE(reader.ok());
    // Prepared while the file is free: the lock meets the step.
    auto prepared = reader->prepare(c.sql);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    if (c.locked) {
      ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
    }
    auto executed = reader->exec(c.sql);
    auto stepped = prepared->step();
    if (c.locked) {
      ASSERT_TRUE(holder->exec("ROLLBACK").ok());
    }
    ASSERT_FALSE(executed.ok());
    ASSERT_FALSE(stepped.ok());
    for (const SqliteError& error : {executed.error(), stepped.error()}) {
      EXPECT_EQ(error.code & 0xff, c.code) << error.to_string();
      EXPECT_EQ(error.by_stop, c.by_stop) << error.to_string();
    }
  }

  // A statement that fails otherwise after a wait that the stop ended is no stop.
  std::stop_source stop;
  stop.request_stop();
  auto reader =
      Database::open(path, kLongerThanTheWatchdogMs, Database::Access::kExisting, stop.get_token());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
  auto waited = reader->exec("SELECT count(*) FROM sync_logs");
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().by_stop);
  auto refused = reader->exec(kNullKey);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code & 0xff, SQLITE_CONSTRAINT);
  EXPECT_FALSE(refused.error().by_stop);

  // The store's opening: stopped in its wait for the lock, or failing otherwise as the stop came.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());
  auto locked =
      LogStore::open(dir_ / "logs.db", dir_ / "logs", base::system_clock(), stop.get_token());
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().to_string(), "sqlite error: " + path + ": database is locked");
  EXPECT_TRUE(locked.error().by_stop());
  testing::write_file(dir_ / "file", "");
  auto unusable = LogStore::open(dir_ / "file" / "logs.db", dir_ / "logs", base::system_clock(),
                                 stop.get_token());
  ASSERT_FALSE(unusable.ok());
  EXPECT_FALSE(unusable.error().by_stop()) << unusable.error().to_string();
}

// A writer killed after it wrote a stage's output and before its commit leaves files no row
// names. Opening the store removes them once they are old enough, and never while their writer
// lives; the files of committed rows stay.
TEST_F(LogStoreTest, OpeningRemovesTheOutputOfAWriterKilledBeforeItsCommit) {
  const fs::path day = dir_ / "logs/orders/2024/05/06";
  const fs::path named = day / "2024-05-06T07-00-00Z_run.stdout";
  const fs::path orphan = day / "2024-05-06T08-00-00Z_run.stdout";
  {
    LogStore store = open();
    SyncExecutionResult committed{
        "e1", "orders", {}, {stage(Stage::kRun, "2024-05-06T07:00:00Z", "kept")}, true};
    ASSERT_TRUE(store.write_sync_log(committed).ok());
  }
  // The child starts once this process holds the write lock, which keeps the child's commit
  // waiting for as long as it lives. It forks with no connection open, as SQLite asks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    auto store = LogStore::open(dir_ / "logs.db", dir_ / "logs");
    if (!store.ok()) ::_exit(2);
    sqlite3_busy_timeout(store->connection().handle(), std::numeric_limits<int>::max());
    SyncExecutionResult lost{
        "e2", "orders", {}, {stage(Stage::kRun, "2024-05-06T08:00:00Z", "lost")}, true};
    (void)store->write_sync_log(lost);
    ::_exit(3);
  }
  ::close(go[0]);
  // Should the test stop early, the child must not outlive it.
  struct Reaper {
    explicit Reaper(pid_t pid) : pid(pid) {}
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
  };
  std::optional<Reaper> reaper;
  reaper.emplace(child);
  auto blocker = Database::open((dir_ / "logs.db").native(), 5000);
  ASSERT_TRUE(blocker.ok() && blocker->exec("BEGIN IMMEDIATE").ok());
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  const bool written =
      testing::eventually([&] { return fs::exists(orphan) || testing::process_ended(child); });
  ASSERT_TRUE(written && !testing::process_ended(child)) << "the writer never wrote its output";

  base::ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(2));
  auto reopen = [&](const base::Clock& clock) {
    ASSERT_TRUE(LogStore::open(dir_ / "logs.db", dir_ / "logs", clock).ok());
  };
  reopen(later);
  EXPECT_TRUE(fs::exists(orphan)) << "removed while its writer lives";

  reaper.reset();
  ASSERT_TRUE(blocker->exec("ROLLBACK").ok());
  reopen(base::system_clock());
  EXPECT_TRUE(fs::exists(orphan)) << "removed before it was old enough";
  reopen(later);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(day / "2024-05-06T08-00-00Z_run.stderr"));
  EXPECT_EQ(read_file(named), "kept");
  EXPECT_TRUE(fs::exists(day / "2024-05-06T07-00-00Z_run.stderr"));
}

// A record of a writer that is gone whose entries are not all in the form the writer writes is
// left alone with every file it lists: another spelling of a file that a row names matches no
// row, and removing by that spelling would remove the row's file; a file that is not a stage
// output was never the writer's.
TEST_F(LogStoreTest, ARecordNotInTheWritersFormIsLeftAlone) {
  const fs::path day = dir_ / "logs/orders/2024/05/06";
  {
    LogStore store = open();
    SyncExecutionResult committed{
        "e1", "orders", {}, {stage(Stage::kRun, "2024-05-06T07:00:00Z", "kept")}, true};
    ASSERT_TRUE(store.write_sync_log(committed).ok());
  }
  testing::write_file(day / "notes.txt", "mine");
  const std::string named = "2024-05-06T07-00-00Z_run.stdout";
  const char* const entries[] = {
      "orders/2024/05//06/2024-05-06T07-00-00Z_run.stdout",
      "orders//2024/05/06/2024-05-06T07-00-00Z_run.stdout",
      "orders/2024/05/06//2024-05-06T07-00-00Z_run.stdout",
      "orders/2024/05/06/notes.txt",
  };
  base::ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(2));
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    const fs::path record = dir_ / "logs/..pending/1-gone.pending";
    testing::write_file(record, std::string(entry));
    ASSERT_TRUE(LogStore::open(dir_ / "logs.db", dir_ / "logs", later).ok());
    EXPECT_EQ(read_file(day / named), "kept");
    EXPECT_EQ(read_file(day / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(record));
    fs::remove(record);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log
