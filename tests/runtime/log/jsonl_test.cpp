/*
 * Tests LogStore::extract_rows_jsonl. It writes each row of a named log table whose row id is
 * above a watermark as one JSON object per line, and reports the last row id and the row count.
 * The fixture opens a store in a temp directory, and three_rows() adds evaluate_logs rows 1 to 3.
 * Each extract() clears the shared stream first, so out_ holds only that call's lines. Tests cover
 * the watermark, other tables, the JSON form of each SQLite storage class, a per-row hook that may
 * edit the object before it is written, failure kinds, and ending by stop token or deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stop_token>
#include <string>

#include "runtime/log/log_store.h"
#include "support/temp_dir.h"

namespace vrel::runtime::log {
namespace {
namespace VREL_UNITY_ID {

using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionStatus;

class JsonLinesTest : public ::testing::Test {
 protected:
  // store_ stays empty until open() succeeds, and a failed open stops the test.
  void SetUp() override {
    auto opened = LogStore::open(dir_ / "logs.db", dir_ / "logs");
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(opened).value());
  }
  // Runs raw SQL on the store's connection, to make rows or values the write API does not produce.
  void exec(const std::string& sql) {
    auto done = store_->connection().exec(sql.c_str());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  // Three evaluate_logs rows, row ids 1 to 3.
  void three_rows() {
    // One result holding three conditions gives one row each, a, b, c in order; in a fresh
    // database these are row ids 1 to 3.
    auto result =
        AssetEvalResult::from_conditions("orders", {{"a", "SQL", ConditionStatus::ready()},
                                                    {"b", "SQL", ConditionStatus::drifted("late")},
                                                    {"c", "Command", ConditionStatus::ready()}});
    ASSERT_TRUE(
        store_->write_evaluate_log("ev1", result, "2024-05-06T07:08:09Z", "2024-05-06T07:08:10Z")
            .ok());
  }
  // The text is reset before every call; with the empty default hook, rows are written as read.
  LogResult<ExtractedRows> extract(std::string_view table, std::int64_t watermark,
                                   const RowHook& hook = {}) {
    out_.str("");
    return store_->extract_rows_jsonl(table, watermark, out_, hook);
  }

  testing::TempDir dir_;
  std::optional<LogStore> store_;
  std::ostringstream out_;
};

TEST_F(JsonLinesTest, StreamsRowsAboveTheWatermark) {
  three_rows();
  auto all = extract("evaluate_logs", 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->last_row_id, 3);
  EXPECT_EQ(all->count, 3u);
  // Each line lists its keys in alphabetical order and ends with a newline.
  EXPECT_EQ(out_.str(), R"({"asset_name":"orders","condition_name":"a","condition_type":"SQL",)"
                        R"("date":"2024-05-06","detail":"","evaluation_id":"ev1",)"
                        R"("finished_at":"2024-05-06T07:08:10Z","result":"Ready",)"
                        R"("started_at":"2024-05-06T07:08:09Z"})"
                        "\n"
                        R"({"asset_name":"orders","condition_name":"b","condition_type":"SQL",)"
                        R"("date":"2024-05-06","detail":"late","evaluation_id":"ev1",)"
                        R"("finished_at":"2024-05-06T07:08:10Z","result":"Drifted",)"
                        R"("started_at":"2024-05-06T07:08:09Z"})"
                        "\n"
                        R"({"asset_name":"orders","condition_name":"c","condition_type":"Command",)"
                        R"("date":"2024-05-06","detail":"","evaluation_id":"ev1",)"
                        R"("finished_at":"2024-05-06T07:08:10Z","result":"Ready",)"
                        R"("started_at":"2024-05-06T07:08:09Z"})"
                        "\n");

  // A watermark at or past the last row writes nothing, and last_row_id echoes the watermark: 3
  // gives 3, 10 gives 10.
  for (std::int64_t watermark : {3, 10}) {
    auto none = extract("evaluate_logs", watermark);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->last_row_id, watermark);
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(out_.str(), "");
  }
  // Watermark 2 leaves only row 3, condition c.
  auto last = extract("evaluate_logs", 2);
  EXPECT_EQ(last->count, 1u);
  EXPECT_TRUE(out_.str().find(R"("condition_name":"c")") != std::string::npos);
}

TEST_F(JsonLinesTest, LockRowsAndSyncEvaluations) {
  // Attempt 2 of a lock retry is written as stage lock_retry_2, with null exit code and output
  // paths.
  ASSERT_TRUE(
      store_->write_sync_lock_log("e1", "orders", 2, "skipped", "2024-05-06T07:08:09Z").ok());
  ASSERT_TRUE(extract("sync_logs", 0).ok());
  EXPECT_EQ(out_.str(),
            R"({"asset_name":"orders","date":"2024-05-06","execution_id":"e1","exit_code":null,)"
            R"("finished_at":"2024-05-06T07:08:09Z","stage":"lock_retry_2",)"
            R"("started_at":"2024-05-06T07:08:09Z","stderr_path":null,"stdout_path":null,)"
            R"("sync_type":"skipped"})"
            "\n");

  // sync_evaluations has no write call in this test, so its row is inserted directly.
  exec("INSERT INTO sync_evaluations (execution_id, evaluation_id)\nVALUES ('e1', 'ev1')");
  ASSERT_TRUE(extract("sync_evaluations", 0).ok());
  EXPECT_EQ(out_.str(), "{\"evaluation_id\":\"ev1\",\"execution_id\":\"e1\"}\n");
}

TEST_F(JsonLinesTest, EachStorageClassHasItsJsonForm) {
  struct Case {
    const char* sql_value;
    const char* json;
  };
  // Overflowing reals (9e999) become null, the largest int64 stays exact, text is escaped, and
  // blobs become JSON strings, an empty blob the empty string.
  const Case cases[] = {
      {"NULL", "null"},
      {"-42", "-42"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.5", "1.5"},
      {"9e999", "null"},
      {"-9e999", "null"},
      {"'t\"ext\n'", R"("t\"ext\n")"},
      {"x'00ff10'", R"("AP8Q")"},
      {"x'6869'", R"("aGk=")"},
      {"x''", R"("")"},
  };
  // exit_code has INTEGER affinity, which keeps every one of these values in its own class.
  std::int64_t watermark = 0;
  // n gives each inserted row its own execution id: e0, e1, and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql_value);
    exec("INSERT INTO sync_logs VALUES ('e" + std::to_string(n++) + "', 'run', 'a', 'sync', 's', " +
         "'f', " + c.sql_value + ", NULL, NULL, 'd')");
    auto got = extract("sync_logs", watermark);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->count, 1u);
    // The watermark moves to the new row, so each extract sees only the row just inserted.
    watermark = got->last_row_id;
    // The match includes the trailing comma, so the whole value is checked rather than a prefix.
    EXPECT_NE(out_.str().find(std::string("\"exit_code\":") + c.json + ","), std::string::npos)
        << out_.str();
  }
}

TEST_F(JsonLinesTest, HookRewritesOneLine) {
  three_rows();
  int calls = 0;
  // Watermark 1 leaves rows 2 and 3, so the hook runs twice. Only its first call edits row b,
  // replacing detail and removing date; row c is untouched.
  auto got = extract("evaluate_logs", 1, [&](nlohmann::json& row) {
    if (calls++ == 0) {
      row["detail"] = "rewritten";
      row.erase("date");
    }
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(calls, 2);
  std::string text = out_.str();
  std::string first = text.substr(0, text.find('\n'));
  std::string second = text.substr(text.find('\n') + 1);
  EXPECT_NE(first.find(R"("detail":"rewritten")"), std::string::npos);
  EXPECT_EQ(first.find(R"("date")"), std::string::npos);
  EXPECT_NE(second.find(R"("date":"2024-05-06")"), std::string::npos);
}

TEST_F(JsonLinesTest, Failures) {
  // An unknown table, sqlite_master and a text with a second statement all fail as kSqlite, with
  // nothing written.
  for (std::string table : {"nope", "sqlite_master", "evaluate_logs; DROP TABLE sync_logs"}) {
    SCOPED_TRACE(table);
    auto got = extract(table, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, LogError::Kind::kSqlite);
    EXPECT_EQ(out_.str(), "");
  }

  three_rows();
  // Text that is not valid UTF-8 in row 3 fails the extract after rows 1 and 2 are already
  // written.
  exec("UPDATE evaluate_logs SET detail = CAST(x'ff' AS TEXT) WHERE rowid = 3");
  auto bad_text = extract("evaluate_logs", 0);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().kind, LogError::Kind::kSqlite);
  std::string partial = out_.str();
  EXPECT_EQ(std::count(partial.begin(), partial.end(), '\n'), 2);  // earlier lines stay

  // A stream with no buffer fails every write, giving kIo.
  std::ostream broken(nullptr);
  auto unwritable = store_->extract_rows_jsonl("evaluate_logs", 0, broken);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind, LogError::Kind::kIo);
}

// A caller that stops (Ctrl-C) is not held up by a long backlog: no row is read after the stop,
// and the failure is marked stopped. One that ends otherwise as the stop comes is that failure:
// the time limit's end, or a sink that cannot be written.
TEST_F(JsonLinesTest, OnlyAnExtractionTheStopEndsIsStopped) {
  three_rows();
  const std::string gave_up = "I/O error: the caller gave up before every row was written";
  struct Case {
    const char* name;
    bool stop;        // the stop comes as row b is read
    bool deadline;    // the time limit passes as row b is read
    bool sink_fails;  // the sink fails as row b is written
    std::string error;
    bool by_stop;
    long lines;  // the lines written before the failure
  };
  // A stop ends the read with gave_up and by_stop, after a and b are written. The deadline alone
  // gives the same text without by_stop. A sink failure takes priority over a stop: it reports a
  // write error, with only row a written.
  const Case cases[] = {
      {"the stop ends it", true, false, false, gave_up, true, 2},
      {"the stop and the time limit end it", true, true, false, gave_up, true, 2},
      {"the time limit ends it", false, true, false, gave_up, false, 2},
      {"the sink fails as the stop comes", true, false, true,
       "I/O error: failed to write a JSON line", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    base::ManualClock clock;
    // The deadline is one second ahead on a manual clock, so advancing by one second reaches it
    // exactly.
    const base::Bound when{stop.get_token(), clock.monotonic() + std::chrono::seconds(1), &clock};
    out_.str("");
    // clear() resets the badbit the previous case may have set.
    out_.clear();
    auto got = store_->extract_rows_jsonl(
        "evaluate_logs", 0, out_,
        [&](nlohmann::json& row) {
          // The hook runs for each row but acts only on row b.
          if (row["condition_name"] != "b") return;
          if (c.stop) stop.request_stop();
          if (c.deadline) clock.advance(std::chrono::seconds(1));
          if (c.sink_fails) out_.setstate(std::ios::badbit);
        },
        when);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_EQ(got.error().by_stop(), c.by_stop);
    const std::string written = out_.str();
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), c.lines);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::log
