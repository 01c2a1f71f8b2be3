// The export's entry points over a workspace on disk: the dry run's counts, the explicit
// export's errors and its run on DuckDB through the duckdb tool, and the gated export's silent
// ends, warnings and marker on a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "drop_log.h"
#include "runtime/config/load_config.h"
#include "runtime/export/entry_points.h"
#include "runtime/export/watermark.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::exporting {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::TempDir;
using vrel::testing::write_file;

std::vector<std::string> take_events() {
  std::vector<std::string> lines;
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines.push_back(std::string(base::log_level_name(e.level)) + ": " + e.message_with_fields());
  }
  return lines;
}

std::string connection_doc(const std::string& name, const fs::path& db) {
  return "apiVersion: vrel.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: " + name +
         "\nspec:\n  type: duckdb\n  path: " + db.string() + "\n";
}

// A project directory whose vrel.yaml exports through the DuckDB Connection `duck` of the
// resources directory into the schema `logs`; the state directory is `state`.
class EntryPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
    tmpdir_.emplace("TMPDIR", tmp_.path().string());
    write_config("export:\n  connection: duck\n  dataset: logs\n  interval: 30m\n");
    write_file(work_ / "resources" / "connections.yaml",
               connection_doc("duck", work_ / "stale.db") + "---\n" +
                   connection_doc("duck", warehouse_path()));
    kind::connection::duckdb::DuckDbConnection duck(warehouse_path());
    ASSERT_TRUE(duck.execute_sql("CREATE SCHEMA logs", {}).ok());
    take_events();
  }

  void write_config(const std::string& rest) {
    write_file(work_ / "vrel.yaml", "vrelDir: " + state().string() + "\n" + rest);
  }
  config::VrelConfig config() const { return *config::load_config(work_.path()); }
  fs::path state() const { return work_ / "state"; }
  fs::path resources() const { return work_ / "resources"; }
  std::string warehouse_path() const { return (work_ / "warehouse.db").string(); }

  void exec(const std::string& sql) {
    auto store = log::LogStore::open(state() / "logs.db", state() / "logs");
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    auto done = store->connection().exec(sql.c_str());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  void add_rows() {
    fs::create_directories(state());
    exec(
        "INSERT INTO evaluate_logs VALUES ('ev1', 'c', 'a', 'SQL', '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:01+00:00', 'Ready', '', '2024-01-01'), ('ev2', 'c', 'a', 'SQL', "
        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:01+00:00', 'Ready', '', '2024-01-01');"
        "INSERT INTO sync_logs VALUES "
        "('ex', 'pre', 'a', 'sync', 't', 't', 0, NULL, NULL, 'd'),"
        "('ex', 'run', 'a', 'sync', 't', 't', 0, '/gone/run.stdout', NULL, 'd'),"
        "('ex', 'post', 'a', 'sync', 't', 't', 1, NULL, '/gone/post.stderr', 'd');");
  }
  // The rows the last staging table of `table` held when the export dropped it, or -1 when
  // none was dropped.
  std::int64_t staged(const std::string& table) const { return drops_.staged("logs", table); }
  static std::string dump(const std::vector<DryRunResult>& results) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& result : results) out.push_back(to_json(result));
    return base::json::dump_compact(out);
  }

  TempDir tmp_;
  std::optional<vrel::testing::ScopedEnv> tmpdir_;
  TempDir work_;
  vrel::testing::DropLog drops_;
};

TEST_F(EntryPointsTest, DryRunCountsRowsAboveTheWatermarks) {
  // A missing database is created, with empty tables.
  fs::create_directories(state());
  auto empty = dry_run_for_config(config(), std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(
      dump(*empty),
      R"([{"table":"evaluate_logs","count":0},{"table":"sync_logs","count":0,"file_count":0},)"
      R"({"table":"sync_evaluations","count":0}])");

  add_rows();
  write_file(state() / "watermarks" / "evaluate_logs.json", R"({"last_rowid":1})");
  // Export need not be configured; the stage files need not exist.
  write_config("");
  auto counted = dry_run_for_config(config(), std::nullopt);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(
      dump(*counted),
      R"([{"table":"evaluate_logs","count":1},{"table":"sync_logs","count":3,"file_count":2},)"
      R"({"table":"sync_evaluations","count":0}])");
  EXPECT_EQ(dump(*dry_run_for_config(config(), "sync_logs")),
            R"([{"table":"sync_logs","count":3,"file_count":2}])");
  EXPECT_EQ(dump(*dry_run_for_config(config(), "evaluate_logs")),
            R"([{"table":"evaluate_logs","count":1}])");

  struct Case {
    std::optional<std::string> table;
    std::string error;
  };
  write_file(state() / "watermarks" / "sync_logs.json", "{}");
  const Case cases[] = {
      {"Sync_logs", "unknown table: Sync_logs"},
      {"", "unknown table: "},
      {std::nullopt, "JSON error: missing field `last_rowid` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto failed = dry_run_for_config(config(), c.table);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), c.error);
  }
  config::VrelConfig elsewhere = config();
  elsewhere.vrel_dir = work_ / "missing" / "state";
  auto no_store = dry_run_for_config(elsewhere, std::nullopt);
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error().to_string(),
            "log error: sqlite error: " + (elsewhere.vrel_dir / "logs.db").string() +
                ": unable to open database file: No such file or directory");
}

TEST_F(EntryPointsTest, ExplicitExportRefusesBeforeItStarts) {
  add_rows();
  struct Case {
    std::string vrel_yaml_rest;
    std::optional<std::string> table;
    fs::path resources;
    std::string error;
  };
  const Case cases[] = {
      // The export section is tested first, before the table name.
      {"", "nope", resources(), "I/O error: export not configured in vrel.yaml"},
      {"export: {connection: duck, dataset: logs}\n", "nope", resources(), "unknown table: nope"},
      {"export: {connection: ghost, dataset: logs}\n", std::nullopt, resources(),
       "I/O error: unresolved reference: Connection 'ghost' not found"},
      {"export: {connection: duck, dataset: logs}\n", std::nullopt, work_ / "absent",
       "I/O error: failed to read assets directory: assets directory not found: " +
           (work_ / "absent").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    write_config(c.vrel_yaml_rest);
    auto result = export_for_config(config(), c.table, c.resources);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  EXPECT_FALSE(fs::exists(state() / "watermarks"));
  EXPECT_EQ(staged("evaluate_logs"), -1);
}

TEST_F(EntryPointsTest, ExplicitExportLoadsEveryTableIntoTheWarehouse) {
  add_rows();
  // One table by name.
  auto one = export_for_config(config(), "evaluate_logs", resources());
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  // DuckDB loads the staging table but does not speak the MERGE, so the table fails after it.
  EXPECT_EQ(*one, (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_EQ(staged("evaluate_logs"), 2);
  EXPECT_EQ(staged("sync_logs"), -1);

  auto all = export_for_config(config(), std::nullopt, resources());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<ExportResult>{
                      {"evaluate_logs", -1}, {"sync_logs", -1}, {"sync_evaluations", 0}}));
  EXPECT_EQ(staged("sync_logs"), 3);
  // The later Connection of the same name is the one used.
  EXPECT_FALSE(fs::exists(work_ / "stale.db"));
  // No gate, no marker.
  EXPECT_FALSE(fs::exists(state() / "watermarks" / "_last_export_time"));
}

TEST_F(EntryPointsTest, GatedExportEndsSilentlyWhenNotConfiguredOrNotDue) {
  base::ManualClock clock;
  write_config("");
  try_export(resources(), work_.path(), clock);
  write_config("export: [");
  try_export(resources(), work_.path(), clock);
  EXPECT_FALSE(fs::exists(state()));

  write_config("export:\n  connection: duck\n  dataset: logs\n");
  ASSERT_TRUE(mark_exported(state() / "watermarks", clock).ok());
  const std::string marker = read_file(state() / "watermarks" / "_last_export_time");
  clock.advance(std::chrono::minutes(29));
  try_export(resources(), work_.path(), clock);
  EXPECT_FALSE(fs::exists(state() / "logs.db"));
  EXPECT_EQ(read_file(state() / "watermarks" / "_last_export_time"), marker);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(EntryPointsTest, GatedExportWarnsAndLeavesTheMarkerWhenItCannotStart) {
  base::ManualClock clock;
  write_config("export:\n  connection: ghost\n  dataset: logs\n");
  fs::create_directories(state());
  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(take_events(),
            std::vector<std::string>{"warn: export: failed to resolve connection e=I/O error: "
                                     "unresolved reference: Connection 'ghost' not found"});
  EXPECT_FALSE(fs::exists(state() / "watermarks" / "_last_export_time"));

  // The state directory's place is taken by a file: the log store cannot be opened.
  write_file(work_ / "blocked", "x");
  write_file(work_ / "vrel.yaml", "vrelDir: " + (work_ / "blocked").string() +
                                      "\nexport: {connection: duck, dataset: logs}\n");
  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(take_events(),
            std::vector<std::string>{"warn: export: failed to open log store "
                                     "e=I/O error: " +
                                     (work_ / "blocked/logs.db").string() + ": Not a directory"});

  // A file in place of the watermarks directory: every table and the marker fail, each warned.
  write_config("export: {connection: duck, dataset: logs}\n");
  write_file(state() / "watermarks", "x");
  try_export(resources(), work_.path(), clock);
  const std::string not_dir = ": Not a directory";
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{
                "warn: failed to export table=evaluate_logs e=I/O error: " +
                    (state() / "watermarks" / "evaluate_logs.json").string() + not_dir,
                "warn: failed to export table=sync_logs e=I/O error: " +
                    (state() / "watermarks" / "sync_logs.json").string() + not_dir,
                "warn: failed to export table=sync_evaluations e=I/O error: " +
                    (state() / "watermarks" / "sync_evaluations.json").string() + not_dir,
                "warn: export: failed to update marker e=I/O error: " +
                    (state() / "watermarks").string() + ": Not a directory"}));
}

// A gated export the caller stopped (Ctrl-C) is no export: nothing is loaded, nothing warned
// about, and without its marker the next call is due at once.
TEST_F(EntryPointsTest, AStoppedGatedExportLeavesNoMarker) {
  base::ManualClock clock;
  add_rows();
  std::stop_source stop;
  stop.request_stop();
  try_export(resources(), work_.path(), clock, base::Bound{stop.get_token()});
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_EQ(staged("evaluate_logs"), -1);
  EXPECT_FALSE(fs::exists(state() / "watermarks" / "_last_export_time"));

  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(staged("evaluate_logs"), 2);
  EXPECT_TRUE(fs::exists(state() / "watermarks" / "_last_export_time"));
}

// The duckdb tool, with the statement that matches `pattern` (a shell pattern) held for up to a
// minute once it has noted that it began (the file `began` beside it); the stop ends it sooner.
// Every other statement goes on to the next duckdb on PATH, with this folder taken off PATH.
constexpr const char* kHoldingDuckDb = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
rest=
old_ifs=$IFS
IFS=:
for dir in $PATH; do
  if [ "$dir" != "$here" ]; then rest="${rest:+$rest:}$dir"; fi
done
IFS=$old_ifs
tool=$(PATH="$rest" command -v duckdb) || exit 127
case "$2" in
  PATTERN)
    : > "$here/began"
    i=0
    while [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
    exit 1 ;;
esac
PATH="$rest" exec "$tool" "$@"
)sh";

// Only a run that the stop cut short goes unrecorded, so the next call is due at once; a run
// whose every table ran is recorded whenever the stop came, and a failure that the stop did not
// cause is warned about as it failed. The same holds at the log store's opening.
TEST_F(EntryPointsTest, OnlyARunTheStopCutsShortGoesUnrecorded) {
  base::ManualClock clock;
  add_rows();
  exec("INSERT INTO sync_evaluations VALUES ('ex', 'ev2')");
  const fs::path marker = state() / "watermarks" / "_last_export_time";
  const std::string failed = "warn: failed to export table=";
  TempDir bin;
  const vrel::testing::ScopedEnv path = vrel::testing::ScopedEnv::path_with(bin.path());
  struct Case {
    const char* name;
    const char* held;                   // the statement the stop comes in
    std::vector<std::string> warnings;  // the start of each event
    bool recorded;
  };
  const Case cases[] = {
      {"the stop cuts the last table's MERGE",
       "'MERGE `logs.sync_evaluations`'*",
       {failed + "evaluate_logs e=connection error: query failed: ",
        failed + "sync_logs e=connection error: query failed: "},
       false},
      {"the stop comes as the last drop runs, every table having failed on its own",
       "'DROP TABLE IF EXISTS \"logs\".\"_staging_sync_evaluations_'*",
       {failed + "evaluate_logs e=connection error: query failed: ",
        failed + "sync_logs e=connection error: query failed: ",
        failed + "sync_evaluations e=connection error: query failed: "},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = kHoldingDuckDb;
    script.replace(script.find("PATTERN"), 7, c.held);
    write_file(bin / "duckdb", script);
    fs::permissions(bin / "duckdb", fs::perms::owner_all);
    fs::remove(bin / "began");
    fs::remove(marker);
    std::stop_source stop;
    std::jthread stopper([&] {
      if (vrel::testing::eventually([&] { return fs::exists(bin / "began"); })) {
        stop.request_stop();
      }
    });
    try_export(resources(), work_.path(), clock, base::Bound{stop.get_token()});
    stopper.join();
    ASSERT_TRUE(fs::exists(bin / "began")) << "the statement was never run";
    EXPECT_TRUE(vrel::testing::lines_begin_with(take_events(), c.warnings));
    EXPECT_EQ(fs::exists(marker), c.recorded);
  }
  fs::remove(bin / "duckdb");
  fs::remove(marker);

  // The log store: its wait for another process's lock ended by the stop, or a state directory
  // that is a file as the stop comes.
  std::stop_source stop;
  stop.request_stop();
  auto holder = log::Database::open((state() / "logs.db").native(), 5000);
  ASSERT_TRUE(holder.ok() && holder->exec("BEGIN EXCLUSIVE").ok());
  try_export(resources(), work_.path(), clock, base::Bound{stop.get_token()});
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(marker));

  write_file(work_ / "blocked", "x");
  write_file(work_ / "vrel.yaml", "vrelDir: " + (work_ / "blocked").string() +
                                      "\nexport: {connection: duck, dataset: logs}\n");
  try_export(resources(), work_.path(), clock, base::Bound{stop.get_token()});
  EXPECT_EQ(take_events(),
            std::vector<std::string>{"warn: export: failed to open log store e=I/O error: " +
                                     (work_ / "blocked/logs.db").string() + ": Not a directory"});
}

TEST_F(EntryPointsTest, GatedExportRunsOncePerInterval) {
  base::ManualClock clock;
  add_rows();
  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(staged("evaluate_logs"), 2);
  // Failed tables were warned about by the run; the marker is written all the same.
  auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(
      events[0].starts_with("warn: failed to export table=evaluate_logs e=connection "
                            "error: query failed: "));
  EXPECT_TRUE(events[1].starts_with("warn: failed to export table=sync_logs e="));
  EXPECT_EQ(events[2], "info: export complete table=sync_evaluations rows=0");
  EXPECT_EQ(read_file(state() / "watermarks" / "_last_export_time"), "1700000000");

  // Within the interval nothing is loaded, whatever the log gained.
  exec("INSERT INTO evaluate_logs VALUES ('ev3', 'c', 'a', 'SQL', 't', 't', 'Ready', '', 'd')");
  clock.advance(std::chrono::minutes(30) - std::chrono::seconds(1));
  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(staged("evaluate_logs"), 2);
  EXPECT_TRUE(take_events().empty());

  clock.advance(std::chrono::seconds(1));
  try_export(resources(), work_.path(), clock);
  EXPECT_EQ(staged("evaluate_logs"), 3);
  EXPECT_EQ(read_file(state() / "watermarks" / "_last_export_time"), "1700001800");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::exporting
