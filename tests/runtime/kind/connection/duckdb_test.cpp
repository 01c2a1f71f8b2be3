// The DuckDB client: how it reads the tool's output and failures (against a scripted tool that
// also records its arguments), and real runs against a database file with the duckdb tool found
// on PATH (skipped when there is none, failed under CI).
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process/reaper.h"
#include "base/quote.h"
#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/secret_shapes.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection::duckdb {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::read_file;
using vrel::testing::ScopedEnv;
using vrel::testing::TempDir;
using vrel::testing::write_file;

std::string outcome(const ConnectionResult<nlohmann::json>& r) {
  return r.ok() ? r->dump() : r.error().to_string();
}
std::string outcome(const ConnectionResult<std::vector<nlohmann::json>>& r) {
  return r.ok() ? nlohmann::json(*r).dump() : r.error().to_string();
}
std::string outcome(const ConnectionResult<void>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

// A `duckdb` first on PATH that records its arguments one per line, prints the files `out` and
// `err` of its folder, waits while a file `hold` exists and exits with the code in `code`.
class ScriptedToolTest : public ::testing::Test {
 protected:
  ScriptedToolTest() : path_(ScopedEnv::path_with(dir_ / "bin")) {
    write_file(dir_ / "bin" / "duckdb",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo $$ > \"$d/pid\"\n"
               ": > \"$d/args\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
               "while [ -e \"$d/hold\" ]; do sleep 0.01; done\n"
               "cat \"$d/out\"; cat \"$d/err\" >&2; exit $(cat \"$d/code\")\n");
    fs::permissions(dir_ / "bin" / "duckdb", fs::perms::owner_all);
    answer("", "", 0);
  }

  void answer(const std::string& out, const std::string& err, int code) {
    write_file(dir_ / "bin" / "out", out);
    write_file(dir_ / "bin" / "err", err);
    write_file(dir_ / "bin" / "code", std::to_string(code));
    fs::remove(dir_ / "bin" / "args");
  }
  std::vector<std::string> args() const {
    if (!fs::exists(dir_ / "bin" / "args")) return {"(not run)"};
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "bin" / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  ScopedEnv path_;
  DuckDbConnection client_{"w.db"};
};

TEST_F(ScriptedToolTest, QueryScalarReadsTheFirstRowsFirstColumnInByteOrder) {
  struct Case {
    const char* out;
    const char* scalar;  // query_scalar's value (as JSON) or error
    const char* rows;    // query_rows's values or error
  };
  const Case cases[] = {
      {"[{\"b\":1,\"a\":2}]\n", "2", "[2]"},
      {"[{\"B\":1,\"a\":2}]", "1", "[1]"},
      {"[{\"a\":1,\"a\":3}]", "3", "[3]"},
      {"[{\"x\":null}]", "null", "[]"},
      {"[{\"x\":1},\n{\"x\":2},\n{\"x\":3}]\n", "1", "[1]"},
      {"[{\"n\":1.50,\"t\":\"2024-01-01 00:00:00\"}]", "1.5", "[1.5]"},
      {"[{\"x\":\"text\"}]", "\"text\"", "[\"text\"]"},
      {" \n\n \t", "query failed: query returned no rows", "query failed: query returned no rows"},
      {"\xe3\x80\x80\n", "query failed: query returned no rows",
       "query failed: query returned no rows"},
      {"[]", "query failed: query returned no rows", "query failed: query returned no rows"},
      {"[{}]", "query failed: query returned no columns",
       "query failed: query returned no columns"},
      {"[{\"x\":1}]\n[{\"y\":2}]\n",
       "query failed: failed to parse JSON output: trailing characters at line 2 column 1", ""},
      {"{\"x\":1}",
       "query failed: failed to parse JSON output: invalid type: map, expected a sequence at line "
       "1 column 0",
       ""},
      {"[1]",
       "query failed: failed to parse JSON output: invalid type: integer `1`, expected a map at "
       "line 1 column 2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    answer(c.out, "ignored", 0);
    EXPECT_EQ(outcome(client_.query_scalar("SELECT 1", {})), c.scalar);
    if (*c.rows) {
      EXPECT_EQ(outcome(client_.query_rows("SELECT 1", {})), c.rows);
    }
  }
}

TEST_F(ScriptedToolTest, AFailedRunCarriesStandardErrorAsWritten) {
  struct Case {
    const char* err;
    int code;
    const char* expected;
  };
  const Case cases[] = {
      {"Parser Error: syntax error at or near \"SELEC\"\n", 1,
       "query failed: Parser Error: syntax error at or near \"SELEC\"\n"},
      {"bad byte \xff here", 3, "query failed: bad byte \xef\xbf\xbd here"},
      {"", 2, "query failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    answer("[{\"x\":1}]", c.err, c.code);
    EXPECT_EQ(outcome(client_.query_scalar("SELEC 1", {})), c.expected);
    EXPECT_EQ(outcome(client_.execute_sql("SELEC 1", {})), c.expected);
  }
}

// A tool that writes megabytes before it fails gives an error of a few kilobytes: the end of what
// it wrote, where it says what went wrong.
TEST_F(ScriptedToolTest, AFailedRunCarriesTheEndOfALongStandardError) {
  const std::string err = std::string(3 << 20, 'x') + "\nParser Error: at the end\n";
  answer("", err, 1);
  const std::string expected = "query failed: ..." + err.substr(err.size() - base::kMaxOutputBytes);
  EXPECT_EQ(outcome(client_.query_scalar("SELEC 1", {})), expected);
  EXPECT_EQ(outcome(client_.execute_sql("SELEC 1", {})), expected);
}

// A key or a token written where the database path belongs (the one table of such shapes) is
// named by its kind, and the tool, whose command line anyone on the machine may read, never gets
// it.
TEST_F(ScriptedToolTest, ADatabaseThatCannotBeAPathIsNeverHandedToTheTool) {
  for (const vrel::testing::SecretShape& shape : vrel::testing::secret_shapes()) {
    SCOPED_TRACE(shape.name);
    DuckDbConnection client(shape.text);
    const std::string expected = "query failed: duckdb was not started: the database path holds " +
                                 vrel::testing::not_a_path_message(shape);
    EXPECT_EQ(outcome(client.query_scalar("SELECT 1", {})), expected);
    EXPECT_EQ(outcome(client.execute_sql("SELECT 1", {})), expected);
    EXPECT_EQ(outcome(client.load_jsonl("", "t", "rows.jsonl", {})), expected);
    EXPECT_EQ(args(), std::vector<std::string>{"(not run)"});
  }
}

// A tool that repeats the database path it was given in its error: the error shows the path as a
// message shows one, the long path cut, whether the tool prints it as given, with the "./" before
// an option-like name, or normalised below its working directory as the engine does (repeated
// slashes as one, no `.` part, no trailing slash).
TEST_F(ScriptedToolTest, AFailedRunShowsTheDatabasePathAsAPath) {
  std::string folders;
  while (folders.size() < 300) folders += "warehouse/";
  const std::string long_path = (dir_ / folders / "w.db").string();
  const std::string option_like = "-" + folders + "w.db";
  const std::string unusual = "./" + folders + "/./w.db/";
  const std::string normal = fs::current_path().string() + "/" + folders + "w.db";
  struct Case {
    const char* name;
    std::string database;
    std::string handed;   // what the tool got
    std::string printed;  // how it prints it
    std::string shown;    // how the error shows it
  };
  const Case cases[] = {
      {"a long path", long_path, long_path, long_path, base::shown_path(long_path)},
      {"a long path like an option", option_like, "./" + option_like, "./" + option_like,
       base::shown_path("./" + option_like)},
      {"a long path like an option, printed normalised", option_like, "./" + option_like,
       fs::current_path().string() + "/" + option_like,
       fs::current_path().string() + "/" + base::shown_path("./" + option_like)},
      {"a long path printed normalised", unusual, unusual, normal,
       fs::current_path().string() + "/" + base::shown_path(unusual)},
      {"a short path", "w.db", "w.db", "w.db", "w.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("", "IO Error: Cannot open database \"" + c.printed + "\" in read-only mode\n", 1);
    DuckDbConnection client(c.database);
    EXPECT_EQ(
        outcome(client.execute_sql("SELECT 1", {})),
        "query failed: IO Error: Cannot open database \"" + c.shown + "\" in read-only mode\n");
    EXPECT_EQ(args().front(), c.handed);
  }
}

TEST_F(ScriptedToolTest, ArgumentsAreDatabaseSqlAndJsonFlagNeverOptionsOrDotCommands) {
  const fs::path quoted = "/data/it's.jsonl";
  struct Case {
    const char* name;
    std::function<std::string(const DuckDbConnection&)> run;
    const char* database;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"query",
       [](auto& c) { return outcome(c.query_scalar("SELECT 1", {})); },
       "w.db",
       {"w.db", "SELECT 1", "-json"}},
      {"statement",
       [](auto& c) { return outcome(c.execute_sql("DROP TABLE t", {})); },
       "w.db",
       {"w.db", "DROP TABLE t"}},
      {"database path like an option",
       [](auto& c) { return outcome(c.execute_sql("x", {})); },
       "-json",
       {"./-json", "x"}},
      {"dot-command",
       [](auto& c) { return outcome(c.execute_sql(".shell id", {})); },
       "w.db",
       {"w.db", " .shell id"}},
      {"sql like an option",
       [](auto& c) { return outcome(c.query_scalar("-version", {})); },
       "w.db",
       {"w.db", " -version", "-json"}},
      {"sql starting with a comment",
       [](auto& c) { return outcome(c.execute_sql("--x", {})); },
       "w.db",
       {"w.db", " --x"}},
      {"load without dataset",
       [&](auto& c) { return outcome(c.load_jsonl("", "t", quoted, {})); },
       "w.db",
       {"w.db",
        "CREATE OR REPLACE TABLE \"t\" AS SELECT * FROM read_json_auto('/data/it''s.jsonl')"}},
      {"load with dataset",
       [](auto& c) { return outcome(c.load_jsonl("s\"x", "a.b", "rows.jsonl", {})); },
       "w.db",
       {"w.db",
        "CREATE OR REPLACE TABLE \"s\"\"x\".\"a.b\" AS SELECT * FROM "
        "read_json_auto('rows.jsonl')"}},
      {"drop without dataset",
       [](auto& c) { return outcome(c.drop_table("", "t", {})); },
       "w.db",
       {"w.db", "DROP TABLE IF EXISTS \"t\""}},
      {"drop with dataset",
       [](auto& c) { return outcome(c.drop_table("s\"x", "a.b", {})); },
       "w.db",
       {"w.db", "DROP TABLE IF EXISTS \"s\"\"x\".\"a.b\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("[{\"x\":1}]", "", 0);
    EXPECT_NE(c.run(DuckDbConnection(c.database)), "");
    EXPECT_EQ(args(), c.args);
  }
}

TEST_F(ScriptedToolTest, ANonUtf8PathFailsBeforeAnyRun) {
  auto loaded = client_.load_jsonl("", "t", fs::path("rows\xff.jsonl"), {});
  EXPECT_EQ(outcome(loaded), "query failed: invalid path");
  EXPECT_EQ(args(), std::vector<std::string>{"(not run)"});
}

// At its caller's stop (Ctrl-C, serve's shutdown) the tool is killed with everything it started,
// in a process group of its own (out of the reach of a terminal's Ctrl-C, which the caller
// hears), whatever it runs: DuckDB commits a statement whole or not at all.
TEST_F(ScriptedToolTest, AStopKillsTheToolsGroupWhateverItRuns) {
  using Operation = std::function<std::string(const base::Bound&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"query",
       [&](const base::Bound& when) { return outcome(client_.query_scalar("SELECT 1", when)); }},
      {"statement",
       [&](const base::Bound& when) { return outcome(client_.execute_sql("MERGE x", when)); }},
      {"load",
       [&](const base::Bound& when) {
         return outcome(client_.load_jsonl("d", "t", "rows.jsonl", when));
       }},
      {"drop",
       [&](const base::Bound& when) { return outcome(client_.drop_table("d", "t", when)); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    answer("", "", 0);
    write_file(dir_ / "bin" / "hold", "");
    std::stop_source source;
    std::optional<std::string> result;
    std::thread call([&, &operation = operation] {
      result = operation(base::Bound{source.get_token(), {}, nullptr});
    });
    pid_t tool = 0;
    ASSERT_TRUE(vrel::testing::eventually([&] {
      if (!fs::exists(dir_ / "bin" / "args")) return false;
      tool = std::stoi(read_file(dir_ / "bin" / "pid"));
      return true;
    }));
    const pid_t group = ::getpgid(tool);
    EXPECT_NE(group, ::getpgrp());
    source.request_stop();
    call.join();
    EXPECT_EQ(*result, "abandoned: stop requested before duckdb finished");
    EXPECT_TRUE(vrel::testing::process_ended(tool));
    EXPECT_TRUE(
        vrel::testing::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
  }
  fs::remove(dir_ / "bin" / "hold");
}

// A caller that has stopped before the call starts no tool, and is told that its stop, not a
// deadline, ended the call.
TEST_F(ScriptedToolTest, AStoppedCallerStartsNoTool) {
  std::stop_source source;
  source.request_stop();
  auto result = client_.execute_sql("SELECT 1", base::Bound{source.get_token(), {}, nullptr});
  EXPECT_EQ(outcome(result), "abandoned: stop requested before duckdb finished");
  EXPECT_TRUE(result.error().by_stop);
  base::ManualClock clock;
  auto late = client_.execute_sql("SELECT 1", base::Bound{{}, clock.monotonic(), &clock});
  EXPECT_EQ(outcome(late), "abandoned: deadline passed before duckdb finished");
  EXPECT_FALSE(late.error().by_stop);
  // A tool left to run would have written its arguments by the time the reaper has it no more.
  EXPECT_TRUE(vrel::testing::eventually([] { return base::process::reaper_pending() == 0; }));
  EXPECT_EQ(args(), std::vector<std::string>{"(not run)"});
}

TEST(DuckDbClientTest, AMissingToolFailsEveryOperationThatRunsIt) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  DuckDbConnection client("w.db");
  const std::string expected = "query failed: failed to run duckdb CLI: No such file or directory";
  EXPECT_EQ(outcome(client.query_scalar("SELECT 1", {})), expected);
  EXPECT_EQ(outcome(client.query_rows("SELECT 1", {})), expected);
  EXPECT_EQ(outcome(client.execute_sql("SELECT 1", {})), expected);
  EXPECT_EQ(outcome(client.load_jsonl("", "t", "rows.jsonl", {})), expected);
  // These do not need the tool.
  EXPECT_TRUE(client.freshness_sql("t", "c").ok());
  EXPECT_EQ(client.sql_dialect(), SqlDialect::kDuckDb);
  EXPECT_EQ(client.max_concurrency(), 1u);
}

TEST(DuckDbClientTest, FreshnessSqlQuotesColumnAndWholeTableText) {
  DuckDbConnection client("w.db");
  struct Case {
    const char* table;
    std::optional<std::string_view> column;
    const char* expected;
  };
  const Case cases[] = {
      {"analytics.orders", "updated_at",
       "SELECT strftime(make_timestamp(epoch_us(MAX(\"updated_at\"))), '%Y-%m-%dT%H:%M:%SZ') "
       "FROM \"analytics.orders\""},
      {"t\"x", "c\"d",
       "SELECT strftime(make_timestamp(epoch_us(MAX(\"c\"\"d\"))), '%Y-%m-%dT%H:%M:%SZ') FROM "
       "\"t\"\"x\""},
      {"t", std::nullopt,
       "query failed: DuckDB does not support metadata-based freshness; specify a column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto sql = client.freshness_sql(c.table, c.column);
    EXPECT_EQ(sql.ok() ? *sql : sql.error().to_string(), c.expected);
  }
}

// The real tool against one database file; every call starts the tool, so the scenario is
// one test with few calls.
TEST(DuckDbToolTest, RunsStatementsQueriesLoadsAndFreshnessOnADatabaseFile) {
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  TempDir dir;
  write_file(dir / "rows'1.jsonl", "{\"id\": 1, \"v\": \"a\"}\n{\"id\": 2, \"v\": \"b\"}\n");
  // Relative to the working directory the tool inherits, and shaped like an option.
  const std::string database = "-warehouse.db";
  DuckDbConnection client(database);

  EXPECT_EQ(outcome(client.execute_sql("CREATE TABLE t (b INTEGER, a VARCHAR, ts TIMESTAMP);"
                                       "INSERT INTO t VALUES (1, 'x', '2024-01-02 03:04:05.678'), "
                                       "(2, NULL, '2024-03-04 05:06:07.250')",
                                       {})),
            "ok");
  EXPECT_TRUE(fs::exists(fs::current_path() / database));
  EXPECT_EQ(outcome(client.query_scalar("SELECT b, a FROM t ORDER BY b", {})), "\"x\"");
  EXPECT_EQ(outcome(client.query_rows("SELECT a FROM t ORDER BY b DESC", {})), "[]");
  EXPECT_EQ(outcome(client.query_scalar("SELECT 1 AS x WHERE false", {})),
            "query failed: query returned no rows");
  EXPECT_EQ(outcome(client.query_scalar(*client.freshness_sql("t", "ts"), {})),
            "\"2024-03-04T05:06:07Z\"");
  // A TIMESTAMP holds UTC and a TIMESTAMP WITH TIME ZONE an instant: the session's zone, which
  // the tool takes from our TZ, changes neither.
  EXPECT_EQ(outcome(client.execute_sql(
                "CREATE TABLE z AS SELECT TIMESTAMP '2024-03-04 05:06:07' AS plain, "
                "TIMESTAMPTZ '2024-03-04 05:06:07+00:00' AS zoned",
                {})),
            "ok");
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    ScopedEnv tz("TZ", zone);
    for (const char* column : {"plain", "zoned"}) {
      EXPECT_EQ(outcome(client.query_scalar(*client.freshness_sql("z", column), {})),
                "\"2024-03-04T05:06:07Z\"")
          << column;
    }
  }

  EXPECT_EQ(outcome(client.load_jsonl("", "it's", dir / "rows'1.jsonl", {})), "ok");
  EXPECT_EQ(outcome(client.load_jsonl("main", "t", dir / "rows'1.jsonl", {})), "ok");
  EXPECT_EQ(outcome(client.query_scalar(
                "SELECT (SELECT string_agg(v, ',' ORDER BY id) FROM \"it's\") AS a, "
                "(SELECT count(*) FROM main.t WHERE v IS NOT NULL) AS b",
                {})),
            "\"a,b\"");

  auto bad = client.query_scalar("SELEC 1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().detail.starts_with("Parser Error: syntax error at or near \"SELEC\""))
      << bad.error();
  EXPECT_TRUE(bad.error().detail.ends_with("\n")) << bad.error();
  // Sent as SQL, never run as a dot-command.
  auto dot = client.execute_sql(".tables", {});
  ASSERT_FALSE(dot.ok());
  EXPECT_TRUE(dot.error().detail.starts_with("Parser Error: syntax error at or near \".\""))
      << dot.error();
}

// Whether `pid` has `file` open.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) == file) return true;
  }
  return false;
}

// Our children whose command line names `file`.
std::vector<pid_t> children_naming(const fs::path& file) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(file.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The real tool prints a database it cannot open by its absolute normal path: the error holds no
// part of a long path past what a message shows of it, in whatever form it was given.
TEST(DuckDbToolTest, AnErrorShowsALongPathTheToolPrintsNormalisedAsAMessageShowsIt) {
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  std::string folders;
  while (folders.size() < 300) folders += "warehouse/";
  const std::string tail = "past-what-a-message-shows";
  for (const std::string& database :
       {"./" + folders + "missing//" + tail + "/./w.db", folders + "missing/./" + tail + "//w.db/",
        fs::current_path().string() + "//" + folders + "missing/" + tail + "/w.db"}) {
    SCOPED_TRACE(database);
    const std::string error = outcome(DuckDbConnection(database).execute_sql("SELECT 1", {}));
    EXPECT_NE(error.find(base::shown_path(database)), std::string::npos) << error;
    EXPECT_EQ(error.find(tail), std::string::npos) << error;
  }
}

// A condition's query stopped by its caller (Ctrl-C, serve's shutdown) takes its tool with it: no
// process is left holding the database file's lock, and the next call opens the file at once.
TEST(DuckDbToolTest, AStoppedQueryLeavesTheDatabaseFileFree) {
  VREL_REQUIRE_PEER(vrel::testing::duckdb_tool_problem());
  TempDir dir;
  const fs::path database = fs::canonical(dir.path()) / "w.db";
  DuckDbConnection client(database.string());
  ASSERT_EQ(outcome(client.execute_sql("CREATE TABLE t AS SELECT 1 AS x", {})), "ok");

  std::stop_source source;
  std::optional<ConnectionResult<nlohmann::json>> result;
  std::thread query([&] {
    // Runs far longer than any test: only the stop ends it.
    result = client.query_scalar(
        "SET threads TO 1; SELECT sum(a.range + b.range) FROM range(1000000000000) a, "
        "range(100000) b",
        base::Bound{source.get_token(), {}, nullptr});
  });
  pid_t tool = 0;
  ASSERT_TRUE(vrel::testing::eventually([&] {
    for (pid_t pid : children_naming(database)) {
      if (has_open(pid, database)) tool = pid;
    }
    return tool != 0;
  }));
  const pid_t group = ::getpgid(tool);
  source.request_stop();
  query.join();
  EXPECT_EQ(outcome(*result), "abandoned: stop requested before duckdb finished");
  EXPECT_TRUE(vrel::testing::process_ended(tool));
  if (group != ::getpgrp()) {
    EXPECT_NE(::kill(-group, 0), 0);
  }
  EXPECT_EQ(outcome(client.query_scalar("SELECT x FROM t", {})), "1");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::duckdb
