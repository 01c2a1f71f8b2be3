// The duckdb stand-in must answer the argv the DuckDB client sends the way the real tool does:
// JSON rows with unquoted numbers, nothing for row-less statements, errors on stderr.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vrel {
namespace {
namespace VREL_UNITY_ID {

using testing::read_file;
using testing::test_root;
using testing::write_file;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

const std::string kStandIn = std::string(VREL_TOOLS_DIR) + "/bin/duckdb";

// Runs the stand-in with exactly `args` (no shell), both outputs sent to files.
ToolRun run_duckdb(const std::vector<std::string>& args) {
  const std::string& program = kStandIn;
  const std::filesystem::path out_path = test_root() / "duckdb.out";
  const std::filesystem::path err_path = test_root() / "duckdb.err";
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  ToolRun run;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << rc;
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

struct Step {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_part;  // expected inside stderr; empty means stderr must be empty
};

TEST(DuckdbStandInTest, AnswersLikeTheRealToolInJsonMode) {
  // Its peer is the engine it loads, which scripts/install-deps installs.
  VREL_REQUIRE_PEER(testing::duckdb_tool_problem(kStandIn));
  // Relative paths resolve against the working directory the tool inherits.
  write_file(
      "rows.jsonl",
      "{\"id\":1,\"at\":\"2024-01-02T03:04:05Z\"}\n{\"id\":2,\"at\":\"2024-01-03T00:00:00Z\"}\n");
  const std::string db = "./-lead.db";  // how the client passes a path that starts with "-"
  const std::vector<Step> steps = {
      {{db,
        "create table t(a int, b varchar, c double, d decimal(5,2), e boolean, f date); "
        "insert into t values (1, 'x\"y', 0.5, 1.50, true, '2024-01-02'), "
        "(null, null, null, null, false, null)",
        "-json"},
       0,
       "",
       ""},
      {{db, "select * from t order by a nulls last", "-json"},
       0,
       "[{\"a\":1,\"b\":\"x\\\"y\",\"c\":0.5,\"d\":1.50,\"e\":true,\"f\":\"2024-01-02\"},\n"
       "{\"a\":null,\"b\":null,\"c\":null,\"d\":null,\"e\":false,\"f\":null}]\n",
       ""},
      {{db, "select * from t where a > 100", "-json"}, 0, "", ""},
      {{db, "select 1 as b, 2 as a, 9223372036854775807 as big; select 3 as x", "-json"},
       0,
       "[{\"b\":1,\"a\":2,\"big\":9223372036854775807}]\n[{\"x\":3}]\n",
       ""},
      // A leading space keeps SQL that starts with "-" from reading as an option.
      {{db, " --comment\nselect 4 as v", "-json"}, 0, "[{\"v\":4}]\n", ""},
      {{db, "insert into t values (7, 'z', 0, 0, true, null); select * from missing", "-json"},
       1,
       "",
       "missing"},
      {{db, "select count(*) as n from t", "-json"}, 0, "[{\"n\":3}]\n", ""},
      {{db, "CREATE OR REPLACE TABLE \"l\" AS SELECT * FROM read_json_auto('rows.jsonl')"},
       0,
       "",
       ""},
      {{db, "SELECT strftime(MAX(\"at\") AT TIME ZONE 'UTC', '%Y-%m-%dT%H:%M:%SZ') AS m FROM \"l\"",
        "-json"},
       0,
       "[{\"m\":\"2024-01-03T00:00:00Z\"}]\n",
       ""},
      {{db, "selec 1", "-json"}, 1, "", "syntax error"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[1]);
    const ToolRun run = run_duckdb(step.args);
    EXPECT_EQ(run.status, step.status);
    EXPECT_EQ(run.out, step.out);
    if (step.err_part.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(step.err_part), std::string::npos) << run.err;
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel
