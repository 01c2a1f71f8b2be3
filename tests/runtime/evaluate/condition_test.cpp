/*
 * Tests single-condition evaluation. evaluate_freshness and evaluate_boolean judge a raw query
 * value, and evaluate_condition dispatches a Freshness, SQL or Command condition; FakeConnection
 * stands in for the warehouse and real subprocesses run the commands. EvalOptions optionally
 * carries a stop token and a clock, and a manual clock makes deadlines and ages deterministic. The
 * tests pin the text of each outcome, the reduction of ages and timeouts to whole seconds, and the
 * rule that only a query the stop ended counts as a stop. They also cover how command children are
 * isolated, left running on timeout and killed with their process group on stop.
 */
#include "runtime/evaluate/condition.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "fake_connection.h"
#include "runtime/evaluate/freshness.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tether.h"

namespace vrel::runtime::evaluate {
namespace {
namespace VREL_UNITY_ID {

using duration::Duration;
using testing::ConnectionError;
using testing::ConnectionResult;
using testing::FakeConnection;

// Dereferences without checking, so only well-formed duration texts may be passed.
Duration dur(std::string_view text) { return *Duration::parse(text); }

// "ready", "drifted: <reason>" or "error: <text>".
template <class R>
std::string outcome(const R& result) {
  if (!result.ok()) return "error: " + result.error().to_string();
  // Accepts results holding either a ConditionResult or a bare ConditionStatus. The constexpr
  // branch picks what to read, so one helper serves both evaluate_condition and the value judges.
  const ConditionStatus& status = [&]() -> const ConditionStatus& {
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, ConditionResult>) {
      return result->status;
    } else {
      return *result;
    }
  }();
  return status.is_ready() ? "ready" : "drifted: " + status.reason;
}

// Max age is 1h and interval is 10m. Without a column, the fake connection's freshness query puts
// "-" in the column's place.
DesiredCondition freshness(std::string name, std::optional<std::string> column = std::nullopt) {
  DesiredCondition::Freshness c;
  c.name = std::move(name);
  c.max_age = dur("1h");
  c.interval = dur("10m");
  c.column = std::move(column);
  return {c};
}
DesiredCondition sql(std::string name, std::string query,
                     std::optional<Duration> timeout = std::nullopt) {
  DesiredCondition::Sql c;
  c.name = std::move(name);
  c.query = std::move(query);
  c.timeout = timeout;
  return {c};
}
DesiredCondition command(std::vector<std::string> run, subprocess::EnvMap env = {},
                         std::optional<Duration> timeout = std::nullopt, std::string name = "cmd") {
  DesiredCondition::Command c;
  c.name = std::move(name);
  c.run = std::move(run);
  c.env = std::move(env);
  c.timeout = timeout;
  return {c};
}

// 2024-05-01T11:00:00Z.
constexpr std::int64_t kNow = 1714561200;

TEST(FreshnessTest, ReadsTimestampsAndJudgesAgeAgainstMaxAge) {
  // The manual clock starts at kNow, so each age below is kNow minus the value.
  base::ManualClock clock{base::Clock::WallTime{std::chrono::seconds{kNow}}};
  struct Case {
    nlohmann::json value;
    std::string max_age;
    std::string expected;
  };
  const std::string bad =
      "error: unexpected query result: Freshness condition must return a timestamp (RFC3339 "
      "string or Unix epoch seconds), got: ";
  // Ages are judged unrounded but reported rounded half to even. kNow - 3600.4 is drifted yet
  // reads 3600s, kNow - 3600.5 rounds to 3600s and kNow - 3601.5 to 3602s, while kNow - 3599.6 is
  // ready. A 1.5s max age reports as 1s. A future timestamp gives a negative age and is ready, but
  // NaN and both infinities drift. Numeric strings count as epoch seconds; a padded or
  // space-separated text is an error.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "1h", "ready"},
      {"2024-05-01T10:00:00.900Z", "1h", "ready"},  // the fraction is dropped
      {"2024-05-01T12:00:00+02:00", "1h", "ready"},
      {"2024-05-01T09:59:59Z", "1h", "drifted: last updated 3601s ago, max age is 3600s"},
      // Beyond the years of 64-bit nanoseconds, still an instant.
      {"9999-12-31T23:59:59Z", "1h", "ready"},
      {"1600-01-01T00:00:00Z", "1h", "drifted: last updated 13390657200s ago, max age is 3600s"},
      {"1714557600", "1h", "ready"},
      {1714557600, "1h", "ready"},
      {"1.7145576e9", "1h", "ready"},
      {kNow - 3599.6, "1h", "ready"},
      {kNow - 3600.4, "1h", "drifted: last updated 3600s ago, max age is 3600s"},
      {kNow - 3600.5, "1h", "drifted: last updated 3600s ago, max age is 3600s"},  // to even
      {kNow - 3601.5, "1h", "drifted: last updated 3602s ago, max age is 3600s"},
      {kNow - 10, "1.5s", "drifted: last updated 10s ago, max age is 1s"},
      {kNow + 500, "1s", "ready"},  // from the future
      {"nan", "1h", "drifted: last updated NaNs ago, max age is 3600s"},
      {"inf", "1h", "drifted: last updated -infs ago, max age is 3600s"},
      {"-Infinity", "1h", "drifted: last updated infs ago, max age is 3600s"},
      {"2024-05-01 10:00:00", "1h", bad + "\"2024-05-01 10:00:00\""},
      {" 1714557600", "1h", bad + "\" 1714557600\""},
      {nullptr, "1h", bad + "null"},
      {true, "1h", bad + "true"},
      {nlohmann::json::array({1}), "1h", bad + "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(outcome(evaluate_freshness(c.value, dur(c.max_age), clock)), c.expected);
  }
}

TEST(BooleanTest, AcceptsBooleansAndTheirTextsOnly) {
  const std::string bad =
      "error: unexpected query result: SQL condition must return a scalar boolean (true/false), "
      "got: ";
  // Only JSON booleans and case-insensitive "true"/"false" texts count. Numbers, padded text and
  // null are errors that carry the value's JSON dump.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {true, "ready"},
      {"TRUE", "ready"},
      {"tRuE", "ready"},
      {false, "drifted: condition returned false"},
      {"False", "drifted: condition returned false"},
      {1, bad + "1"},
      {0, bad + "0"},
      {" true", bad + "\" true\""},
      {"yes", bad + "\"yes\""},
      {nullptr, bad + "null"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(outcome(evaluate_boolean(value)), expected);
  }
}

TEST(ConditionTest, WarehouseConditionsWithoutConnectionFailBeforeAnyQuery) {
  // Both warehouse kinds need a connection. The error names the condition and comes back without a
  // connection being asked anything.
  for (const DesiredCondition& c : {freshness("fresh"), sql("fresh", "SELECT true")}) {
    EXPECT_EQ(outcome(evaluate_condition(c, "asset", nullptr, dur("1h"))),
              "error: condition 'fresh' requires a DB connection, but none is configured");
  }
}

TEST(ConditionTest, FreshnessAsksForTheAssetTableAndColumn) {
  base::ManualClock clock{base::Clock::WallTime{std::chrono::seconds{kNow}}};
  FakeConnection conn;
  // The fake's freshness_sql builds this text from table orders and column updated_at, so a ready
  // answer shows that both reached the query builder.
  conn.answer("FRESH orders.updated_at", "2024-05-01T10:30:00Z");
  auto result =
      evaluate_condition(freshness("age", "updated_at"), "orders", &conn, dur("1h"), {{}, &clock});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, (ConditionResult{"age", "Freshness", ConditionStatus::ready()}));

  // A failure to build the freshness query surfaces as a connection error.
  conn.freshness_error = ConnectionError::query("no metadata");
  EXPECT_EQ(outcome(evaluate_condition(freshness("age"), "orders", &conn, dur("1h"))),
            "error: connection error: query failed: no metadata");
}

TEST(ConditionTest, SqlRunsTheQueryAsWrittenAfterTheSingleQueryCheck) {
  FakeConnection conn;
  conn.answer("SELECT ok FROM t", "FALSE");
  auto drifted = evaluate_condition(sql("gate", "SELECT ok FROM t"), "a", &conn, dur("1h"));
  ASSERT_TRUE(drifted.ok());
  EXPECT_EQ(*drifted,
            (ConditionResult{"gate", "SQL", ConditionStatus::drifted("condition returned false")}));

  // Rejected by the single-SELECT check before reaching the connection, so it is absent from
  // conn.queries below.
  EXPECT_EQ(outcome(evaluate_condition(sql("gate", "DELETE FROM t"), "a", &conn, dur("1h"))),
            "error: SQL query must be a single SELECT statement (read-only direct access): "
            "DELETE FROM t");
  // Passes the check but has no canned answer, so the fake's own error comes back as a connection
  // failure.
  EXPECT_EQ(outcome(evaluate_condition(sql("gate", "SELECT 2"), "a", &conn, dur("1h"))),
            "error: connection error: query failed: no canned answer");
  EXPECT_EQ(conn.queries, (std::vector<std::string>{"SELECT ok FROM t", "SELECT 2"}));
}

TEST(ConditionTest, AQueryThatOutlivesTheTimeoutIsAbandonedWithWholeSeconds) {
  base::ManualClock clock;
  FakeConnection conn;
  bool deadline_seen = false;
  // The warehouse answers only after the deadline; the client gives up at the deadline.
  conn.answers["SELECT slow()"] = [&](const base::Bound& when) -> ConnectionResult<nlohmann::json> {
    // Records that the bound carries a deadline and the manual clock given in the options.
    deadline_seen = when.deadline.has_value() && when.clock == &clock;
    clock.advance(std::chrono::seconds{5});
    // Each call advances the clock 5s, so any deadline within 5s has passed, and the fake then
    // reports abandonment.
    if (when.deadline && clock.monotonic() >= *when.deadline) {
      return base::Err{ConnectionError::abandoned("deadline")};
    }
    return true;
  };
  // A 1.5s condition timeout reports as 1s, dropping the fraction. With no timeout, the 2s default
  // passed to evaluate_condition applies. At 1m the 5s query finishes in time and its true answer
  // is ready.
  const std::pair<std::optional<Duration>, std::string> cases[] = {
      {dur("1.5s"), "error: condition 'slow' timed out after 1s"},
      {std::nullopt, "error: condition 'slow' timed out after 2s"},  // the default
      {dur("1m"), "ready"},
  };
  for (const auto& [timeout, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(outcome(evaluate_condition(sql("slow", "SELECT slow()", timeout), "a", &conn,
                                         dur("2s"), {{}, &clock})),
              expected);
  }
  EXPECT_TRUE(deadline_seen);
}

// A query that ends as the caller's stop comes: a stop only when the stop ended it, a timeout when
// its deadline did, and the warehouse's failure as it is, whenever the stop came.
TEST(ConditionTest, OnlyAQueryThatTheStopEndedIsAStop) {
  struct Case {
    const char* name;
    std::function<ConnectionError(const base::Bound&)> ends;
    std::string expected;
  };
  // Every case requests the stop before failing, so only the error tells them apart.
  // abandoned_error built from the bound counts as stopped, an abandonment by deadline counts as a
  // timeout, and a query failure passes through unchanged.
  const Case cases[] = {
      {"ended by the stop",
       [](const base::Bound& when) { return kind::connection::abandoned_error(when); },
       "error: evaluation was stopped before it finished"},
      {"ended by its deadline",
       [](const base::Bound&) { return ConnectionError::abandoned("deadline"); },
       "error: condition 'slow' timed out after 1s"},
      {"failed by the warehouse", [](const base::Bound&) { return ConnectionError::query("boom"); },
       "error: connection error: query failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    FakeConnection conn;
    conn.answers["SELECT slow()"] =
        [&](const base::Bound& when) -> ConnectionResult<nlohmann::json> {
      stop.request_stop();
      return base::Err{c.ends(when)};
    };
    EXPECT_EQ(outcome(evaluate_condition(sql("slow", "SELECT slow()", dur("1s")), "a", &conn,
                                         dur("1h"), {stop.get_token(), nullptr})),
              c.expected);
  }
}

TEST(CommandTest, ExitStatusDecidesAndSpawnFailuresAreErrors) {
  struct Case {
    std::vector<std::string> run;
    std::string expected;
  };
  // Exit 0 is ready, and any other exit is a drift naming argv[0]. A death by signal reports
  // "signal" as its code. The argument after the sh -c script becomes $0 and does not change the
  // exit. A failed spawn and an empty argv are errors, not drifts.
  const Case cases[] = {
      {{"true"}, "ready"},
      {{"false"}, "drifted: 'false' exited with code 1"},
      {{"sh", "-c", "exit 7", "ignored"}, "drifted: 'sh' exited with code 7"},
      {{"sh", "-c", "kill -9 $$"}, "drifted: 'sh' exited with code signal"},
      // One argument, no shell: the semicolon reaches the program as text.
      {{"test", "a;b", "=", "a;b"}, "ready"},
      {{"/nonexistent/probe"},
       "error: command error: failed to spawn '/nonexistent/probe': No such file or directory"},
      {{}, "error: command error: failed to spawn '': the command is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The connection is null because commands never need the warehouse.
    auto result = evaluate_condition(command(c.run), "a", nullptr, dur("1m"));
    EXPECT_EQ(outcome(result), c.expected);
    if (result.ok()) {
      EXPECT_EQ(result->condition_type, "Command");
    }
  }
}

TEST(CommandTest, ChildSeesOnlyTheRebuiltEnvironment) {
  // Sets a variable in this process for the test's duration; the child must not see it.
  vrel::testing::ScopedEnv extra("VREL_EVAL_TEST_EXTRA", "leak");
  auto script =
      "test \"$V\" = \"$HOME/x\" && test -n \"$PATH\" && test -z \"$VREL_EVAL_TEST_EXTRA\"";
  EXPECT_EQ(outcome(evaluate_condition(command({"sh", "-c", script}, {{"V", "${HOME}/x"}}), "a",
                                       nullptr, dur("1m"))),
            "ready");
  // A reference to an unset variable fails environment resolution, giving an error of kind
  // kSubprocessEnv.
  auto missing = evaluate_condition(command({"true"}, {{"V", "${VREL_EVAL_TEST_UNSET}"}}), "a",
                                    nullptr, dur("1m"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, EvaluateError::Kind::kSubprocessEnv);
  EXPECT_EQ(missing.error().to_string().rfind("subprocess env resolution error: ", 0), 0u);
}

TEST(CommandTest, ATimedOutChildIsAbandonedNotKilled) {
  vrel::testing::TempDir dir;
  // The child waits on the tether, so it ends with this test whatever fails below.
  vrel::testing::ChildTether tether;
  auto pid_file = (dir / "pid").string();
  auto result =
      evaluate_condition(command({"sh", "-c", "echo $$ > \"$0\"; " + tether.shell_loop(), pid_file},
                                 {}, dur("1s"), "slow"),
                         "a", nullptr, dur("1h"));
  EXPECT_EQ(outcome(result), "error: condition 'slow' timed out after 1s");
  // The shell may still be starting on a loaded machine: wait for its pid with a watchdog.
  std::string pid_text;
  // Tries up to 1000 times, 10ms apart (about 10s), until the full line ending in echo's newline
  // has been read.
  for (int i = 0; i < 1000 && pid_text.find('\n') == std::string::npos; ++i) {
    if (std::filesystem::exists(pid_file)) pid_text = vrel::testing::read_file(pid_file);
    if (pid_text.find('\n') == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(pid_text.find('\n'), std::string::npos);
  pid_t pid = std::stoi(pid_text);
  // Signal 0 only probes whether the process exists, confirming that the timed-out child is left
  // running.
  EXPECT_EQ(::kill(pid, 0), 0) << "the child should still run";
}

// A condition runs outside the caller's process group, so a terminal's Ctrl-C (sent to its whole
// foreground group) never ends it as a drift; a stop of the caller's kills it with everything it
// started, and once stopped no condition starts.
TEST(CommandTest, AConditionRunsInAGroupOfItsOwnAndAStopKillsTheGroup) {
  vrel::testing::TempDir dir;
  vrel::testing::ChildTether tether;
  const std::string pids = (dir / "pids").string();
  // The subshell runs the tether loop in the background. The shell then records its own pid and
  // the background pid in the file given as $0 and waits, so both stay alive until killed.
  const std::string script = "(" + tether.shell_loop() + ") & echo $$ $! > \"$0\"; wait";
  std::stop_source stop;
  // Filled by the evaluation thread and read only after join.
  std::optional<base::Result<ConditionResult, EvaluateError>> result;
  std::thread evaluation([&] {
    result = evaluate_condition(command({"sh", "-c", script, pids}, {}, std::nullopt, "slow"), "a",
                                nullptr, dur("1h"), EvalOptions{stop.get_token()});
  });
  pid_t shell = 0, child = 0;
  ASSERT_TRUE(vrel::testing::eventually([&] {
    if (!std::filesystem::exists(pids)) return false;
    std::istringstream(vrel::testing::read_file(pids)) >> shell >> child;
    return child > 0;
  }));
  // The shell is in a process group other than the test's, and the background child shares the
  // shell's group.
  EXPECT_NE(::getpgid(shell), ::getpgrp());
  EXPECT_EQ(::getpgid(child), ::getpgid(shell));

  // Requesting the stop makes the blocked evaluation kill the group and return; join waits for it.
  stop.request_stop();
  evaluation.join();
  // An error, never a result: nothing of it may be taken for a drift, nor for a timeout.
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().to_string(), "evaluation was stopped before it finished");
  // The shell must be gone once evaluation returns. The child may take longer to end, so it is
  // polled.
  EXPECT_TRUE(vrel::testing::process_ended(shell));
  EXPECT_TRUE(vrel::testing::eventually([&] { return vrel::testing::process_ended(child); }));

  const auto marker = dir / "ran";
  // The token is already stopped, so the command must not start at all; the missing marker file
  // shows that touch never ran.
  auto after = evaluate_condition(command({"touch", marker.string()}), "a", nullptr, dur("1m"),
                                  EvalOptions{stop.get_token()});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "evaluation was stopped before it finished");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::evaluate
