// Sync steps as real child processes: exit codes and signals, whole output on both streams,
// the environment with the run's ids, spawn and environment failures, timeouts that take the
// step's whole process group down, cancellation, and the group's end when its caller dies.
#include "runtime/sync/command/step.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/time_text/time_text.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::sync::command {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using duration::Duration;
using result::Stage;
using vrel::testing::eventually;
using vrel::testing::process_ended;

Duration dur(std::string_view text) { return *Duration::parse(text); }

kind::SyncStep sh(std::string script, subprocess::EnvMap env = {},
                  std::optional<Duration> timeout = std::nullopt) {
  kind::SyncStep step;
  step.args = {"sh", "-c", std::move(script)};
  step.env = std::move(env);
  step.timeout = std::move(timeout);
  return step;
}

const Duration kHour = Duration::from_secs(3600);

TEST(StepTimeoutTest, StepWinsOverSyncWhichWinsOverTheDefault) {
  const Duration step = dur("5s"), sync = dur("7s"), fallback = dur("9s");
  EXPECT_EQ(step_timeout(sh("true", {}, step), sync, fallback), step);
  EXPECT_EQ(step_timeout(sh("true"), sync, fallback), sync);
  EXPECT_EQ(step_timeout(sh("true"), std::nullopt, fallback), fallback);
}

TEST(ExecuteStepTest, RecordsHowTheStepEndedWithItsOutputAndTimes) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"printf partial; exit 3", 3, "partial", ""},
      {"printf before; kill -9 $$", -1, "before", ""},
      {"printf '\\377ok'", 0, "\xEF\xBF\xBDok", ""},  // invalid UTF-8 becomes U+FFFD
  };
  base::ManualClock clock;
  const std::string now = base::time_text::format_rfc3339(clock.now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto done = execute_step(Stage::kPre, sh(c.script), std::nullopt, kHour, "exec-1",
                             StepOptions{{}, &clock});
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(done->stage, Stage::kPre);
    EXPECT_EQ(done->exit_code, c.exit_code);
    EXPECT_EQ(done->stdout_text, c.out);
    EXPECT_EQ(done->stderr_text, c.err);
    EXPECT_EQ(done->args, (std::vector<std::string>{"sh", "-c", c.script}));
    EXPECT_EQ(done->started_at, now);
    EXPECT_EQ(done->finished_at, now);
  }
}

TEST(ExecuteStepTest, KeepsMegabytesOfOutputOnBothStreamsWhole) {
  auto done = execute_step(Stage::kRun,
                           sh("head -c 3000000 /dev/zero | tr '\\0' a; "
                              "head -c 2000000 /dev/zero | tr '\\0' b >&2"),
                           std::nullopt, kHour, "exec-1");
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->stdout_text, std::string(3000000, 'a'));
  EXPECT_EQ(done->stderr_text, std::string(2000000, 'b'));
}

TEST(ExecuteStepTest, ChildGetsTheRebuiltEnvironmentWithTheRunsIds) {
  vrel::testing::ScopedEnv parent_only("VREL_TEST_PARENT_ONLY", "not for children");
  vrel::testing::ScopedEnv referenced("VREL_TEST_REFERENCED", "expanded");
  kind::SyncStep step;
  step.args = {"env"};
  step.env = {{"OWN", "${VREL_TEST_REFERENCED}"},
              {"VREL_EXECUTION_ID", "from the step"},
              {"TRACEPARENT", "from the step"}};
  const std::string id = "0123abcd-0000-4000-8000-00000000beef";
  auto done = execute_step(Stage::kRun, step, std::nullopt, kHour, id);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  const std::string& env = done->stdout_text;
  EXPECT_NE(env.find("VREL_EXECUTION_ID=" + id + "\n"), std::string::npos) << env;
  EXPECT_TRUE(std::regex_search(
      env, std::regex("(^|\n)TRACEPARENT=00-0123abcd00004000800000000000beef-[0-9a-f]{16}-01\n")))
      << env;
  EXPECT_NE(env.find("OWN=expanded\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("VREL_TEST_PARENT_ONLY"), std::string::npos) << env;
  EXPECT_EQ(env.find("from the step"), std::string::npos) << env;
}

TEST(ExecuteStepTest, StartAndEnvironmentFailuresAreErrors) {
  kind::SyncStep missing;
  missing.args = {"vrel-no-such-program", "--flag"};
  auto spawn = execute_step(Stage::kRun, missing, std::nullopt, kHour, "exec-1");
  ASSERT_FALSE(spawn.ok());
  EXPECT_EQ(spawn.error().to_string(),
            "failed to spawn process: vrel-no-such-program: No such file or directory");

  vrel::testing::ScopedEnv undefined("VREL_TEST_UNDEFINED", std::nullopt);
  auto env = execute_step(Stage::kRun, sh("true", {{"A", "${VREL_TEST_UNDEFINED}"}}), std::nullopt,
                          kHour, "exec-1");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().kind, SyncError::Kind::kSubprocessEnv);
  EXPECT_EQ(env.error().to_string().rfind("subprocess env resolution error: ", 0), 0u)
      << env.error().to_string();
}

// A shell's grandchild holds the output pipes past a 1 s timeout, with the shell waiting for
// it or already gone: the step ends at its timeout and the grandchild with it.
TEST(ExecuteStepTest, TimeoutKillsTheStepsWholeProcessGroup) {
  for (const char* script :
       {"sleep 120 & echo $! > grandchild.pid; wait", "sleep 120 & echo $! > grandchild.pid"}) {
    SCOPED_TRACE(script);
    fs::remove("grandchild.pid");
    const auto start = std::chrono::steady_clock::now();
    auto done = execute_step(Stage::kRun, sh(script, {}, dur("1s")), std::nullopt, kHour, "e");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().to_string(), "sync step 'run' timed out after 1s");
    // A watchdog, not a speed target: without the group kill the step lasts 120 s.
    EXPECT_LT(took, std::chrono::seconds(60));
    const pid_t grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  }
}

TEST(ExecuteStepTest, TimeoutTextCarriesWholeSecondsOfTheChosenLimit) {
  base::ManualClock clock;
  std::atomic<bool> done_flag{false};
  // The step's deadline is read on this clock; move it on until the step has given up.
  std::thread mover([&] {
    while (!done_flag) {
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto done = execute_step(Stage::kPost, sh("sleep 120"), dur("2500ms"), kHour, "e",
                           StepOptions{{}, &clock});
  done_flag = true;
  mover.join();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_string(), "sync step 'post' timed out after 2s");
}

TEST(ExecuteStepTest, StopRequestKillsTheStep) {
  std::stop_source stop;
  std::jthread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto done = execute_step(Stage::kRun, sh("sleep 120 & echo $! > cancelled.pid; wait"),
                           std::nullopt, kHour, "e", StepOptions{stop.get_token(), nullptr});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_string(), "I/O error: sync step 'run' was cancelled");
  // The stop may come before the shell started the grandchild, or between creating the file and
  // writing the pid into it.
  if (const std::string pid = vrel::testing::read_file_if_present("cancelled.pid");
      pid.ends_with("\n")) {
    const pid_t grandchild = std::stoi(pid);
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  }
}

// A step given up on at its timeout or by a stop keeps its stage for a caller that records
// failed runs: ended as by a signal, with what it printed before the kill and the time it ended.
TEST(RunStepTest, AStepGivenUpOnKeepsItsStageUpToTheKill) {
  struct Case {
    const char* name;
    // How far the clock the step reads moves once it has printed, and whether it is stopped.
    std::chrono::milliseconds advance;
    bool stop;
    const char* error;
    const char* finished_at;
  };
  const Case cases[] = {
      {"its timeout", std::chrono::minutes(5), false, "sync step 'run' timed out after 1s",
       "2023-11-14T22:18:20+00:00"},
      {"a stop", std::chrono::milliseconds(500), true, "I/O error: sync step 'run' was cancelled",
       "2023-11-14T22:13:20.500+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("printed");
    base::ManualClock clock;
    std::stop_source stop;
    std::jthread ender([&] {
      if (!eventually([] { return fs::exists("printed"); })) return;
      clock.advance(c.advance);
      if (c.stop) stop.request_stop();
    });
    auto done = run_step(
        Stage::kRun, sh("echo before; echo warned >&2; touch printed; sleep 120", {}, dur("1s")),
        std::nullopt, kHour, "e", StepOptions{stop.get_token(), &clock});
    ender.join();
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->to_string(), c.error);
    ASSERT_TRUE(done.stage);
    EXPECT_EQ(done.stage->stage, Stage::kRun);
    EXPECT_EQ(done.stage->exit_code, -1);
    EXPECT_EQ(done.stage->stdout_text, "before\n");
    EXPECT_EQ(done.stage->stderr_text, "warned\n");
    EXPECT_EQ(done.stage->started_at, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(done.stage->finished_at, c.finished_at);
    EXPECT_EQ(done.stage->args.at(0), "sh");
  }
}

TEST(RunStepTest, AStepThatNeverStartedHasNoStage) {
  kind::SyncStep missing;
  missing.args = {"vrel-no-such-program"};
  auto spawn = run_step(Stage::kRun, missing, std::nullopt, kHour, "e");
  ASSERT_TRUE(spawn.error);
  EXPECT_FALSE(spawn.stage);
  vrel::testing::ScopedEnv undefined("VREL_TEST_UNDEFINED", std::nullopt);
  auto env = run_step(Stage::kRun, sh("true", {{"A", "${VREL_TEST_UNDEFINED}"}}), std::nullopt,
                      kHour, "e");
  ASSERT_TRUE(env.error);
  EXPECT_FALSE(env.stage);
  auto ran = run_step(Stage::kRun, sh("exit 4"), std::nullopt, kHour, "e");
  EXPECT_FALSE(ran.error);
  ASSERT_TRUE(ran.stage);
  EXPECT_EQ(ran.stage->exit_code, 4);
}

// The process running a sync dies (a job runner's SIGKILL, SIGTERM or SIGHUP) while a step and
// its grandchild run with an hour to go: both end with it instead of running on unsupervised.
TEST(ExecuteStepTest, StepsWholeGroupEndsWhenTheProcessRunningItDies) {
  for (const int sig : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove("step.pid");
    fs::remove("grandchild.pid");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // Runs the step through the real runner, then leaves without returning into the test.
      (void)execute_step(Stage::kRun,
                         sh("echo $$ > step.pid; sleep 300 & echo $! > grandchild.pid; wait"),
                         std::nullopt, kHour, "e");
      ::_exit(0);
    }
    const bool started = eventually([] {
      return vrel::testing::read_file_if_present("step.pid").ends_with("\n") &&
             vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n");
    });
    ::kill(caller, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status));
    const pid_t step = std::stoi(vrel::testing::read_file_if_present("step.pid"));
    const pid_t grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
    EXPECT_TRUE(eventually([&] { return process_ended(step) && process_ended(grandchild); }));
    // Whatever the outcome, nothing of the case outlives it.
    for (const pid_t pid : {step, grandchild}) {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync::command
