// serve as a whole, on real workspaces compiled by serve itself: every start-up failure and its
// text, the partitioning into controllers and the controller limit, a run that converges and
// shuts down on Ctrl-C (also one given during start-up, or one that cannot be watched), the wait
// for a running sync, the abort after the grace period, the final export's messages, and Slack
// notifications through a loopback fake. Ctrl-C is a real SIGINT to this process; progress is
// read from log events, log rows and files, each wait under the watchdog of `eventually`.
#include "runtime/serve/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ctrl_c.h"
#include "base/http/endpoints.h"
#include "base/unique_fd.h"
#include "runtime/compile/load.h"
#include "runtime/compile/target_lock.h"
#include "runtime/config/load_config.h"
#include "runtime/serve/startup.h"
#include "runtime/serve/test_doubles.h"
#include "runtime/serve/workspaces.h"
#include "runtime/storage/local_sync_lock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tether.h"
#include "tools/slack/fake_slack_server.h"

namespace vrel::runtime::serve {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::eventually;
using testing::orders_workspace;

// `raw` and `mart` (downstream of `raw`) form one group, `solo` another.
const std::string kTwoGroups = std::string(testing::kChain) + std::string(testing::kSolo);

std::atomic<int> g_stray_sigints{0};
extern "C" void count_stray_sigint(int) { g_stray_sigints.fetch_add(1); }

// The run's watch of its signals, on serve's thread, where its hooks run.
thread_local const base::StopOnSignal* t_signals = nullptr;

// serve on a thread of its own, as the Python host runs it on its main thread.
class ServeRun {
 public:
  explicit ServeRun(ServeArgs args, ServeHooks hooks = {})
      : thread_([this, args = std::move(args), hooks = std::move(hooks)] {
          base::StopOnSignal signals;
          t_signals = &signals;
          auto result = serve(args, signals, hooks);
          error_ = result.ok() ? "" : result.error().to_string();
          done_ = true;
        }) {}
  // A run the test did not end gets Ctrl-C until it has returned.
  ~ServeRun() {
    while (!done_ && !wait_for_end(std::chrono::milliseconds(100))) ctrl_c();
    thread_.join();
  }
  ServeRun(const ServeRun&) = delete;
  ServeRun& operator=(const ServeRun&) = delete;

  static void ctrl_c() { ::kill(::getpid(), SIGINT); }
  // From a hook: Ctrl-C, once serve has heard it.
  static void ctrl_c_heard() {
    ctrl_c();
    EXPECT_TRUE(eventually([] { return t_signals->token().stop_requested(); }));
  }
  bool done() const { return done_; }
  // serve's error text, empty for success; waits for the end under the watchdog.
  std::string result() {
    EXPECT_TRUE(eventually([&] { return done_.load(); }));
    return error_;
  }

 private:
  bool wait_for_end(std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (!done_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done_;
  }

  std::atomic<bool> done_{false};
  std::string error_;
  std::thread thread_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state_);
    fs::current_path(dir_.path());
    testing::LogCapture::installed().take();
    // The handlers serve must put back; a SIGINT, SIGTERM or SIGHUP that misses serve's own is
    // counted here (and so never ends the test program).
    struct sigaction counting {};
    counting.sa_handler = count_stray_sigint;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &counting, &previous_), 0);
    ASSERT_EQ(sigaction(SIGTERM, &counting, &previous_term_), 0);
    ASSERT_EQ(sigaction(SIGHUP, &counting, &previous_hup_), 0);
    g_stray_sigints = 0;
  }
  void TearDown() override {
    run_.reset();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      sigaction(signal, nullptr, &now);
      EXPECT_EQ(now.sa_handler, count_stray_sigint) << "serve did not put the handler back";
    }
    EXPECT_EQ(g_stray_sigints, 0);
    sigaction(SIGHUP, &previous_hup_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    sigaction(SIGINT, &previous_, nullptr);
    fs::current_path(testing::test_root());
  }

  void write_workspace(std::string_view resources, const std::string& config = "") {
    testing::write_file(dir_ / "resources" / "all.yaml", resources);
    testing::write_file(dir_ / "vrel.yaml", "vrelDir: " + state_.string() + "\n" + config);
  }
  ServeArgs args() const {
    ServeArgs args;
    args.resources_dir = dir_ / "resources";
    args.target_dir = dir_ / "target";
    return args;
  }
  void start(ServeArgs args, ServeHooks hooks = {}) {
    run_ = std::make_unique<ServeRun>(std::move(args), std::move(hooks));
  }
  // serve's answer to a start-up that fails: it returns without Ctrl-C.
  std::string failed_start(ServeArgs args) {
    start(std::move(args));
    return run_->result();
  }

  // "level message field=value ..." of every event so far, in order.
  const std::vector<std::string>& log_lines() {
    for (const auto& event : testing::LogCapture::installed().take()) {
      lines_.push_back(std::string(base::log_level_name(event.level)) + " " +
                       event.message_with_fields());
    }
    return lines_;
  }
  bool logged(const std::string& line) {
    const auto& lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The events from "started controllers" on whose message starts with one of `prefixes`.
  std::vector<std::string> lines_starting(std::initializer_list<std::string> prefixes) {
    std::vector<std::string> picked;
    for (const auto& line : log_lines()) {
      for (const auto& prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) picked.push_back(line);
      }
    }
    return picked;
  }
  std::vector<std::string> rows(const std::string& sql) {
    return testing::query_rows(state_ / "logs.db", sql);
  }
  // Until the run's state holds each of `assets` Ready. Its log row is written before the state
  // hears of an evaluation, and one the state has not heard of at the signal is not saved.
  void wait_until_ready(std::initializer_list<const char*> assets) {
    ASSERT_TRUE(eventually([&] {
      for (const char* asset : assets) {
        if (!logged(std::string("info evaluated asset=") + asset + " ready=true")) return false;
      }
      return true;
    }));
  }
  void wait_until_started() {
    ASSERT_TRUE(eventually([&] {
      return run_->done() ||
             !lines_starting({"info started controllers, press Ctrl-C to stop"}).empty();
    }));
    ASSERT_FALSE(run_->done()) << run_->result();
  }

  testing::TempDir dir_;
  const fs::path state_ = dir_ / "state";
  std::unique_ptr<ServeRun> run_;
  std::vector<std::string> lines_;
  struct sigaction previous_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
};

TEST_F(ServeTest, StartUpFailuresReturnTheirErrorAndStartNothing) {
  struct Case {
    const char* name;
    std::string config;  // after the vrelDir line; null resources keep kTwoGroups
    std::string resources;
    std::string error;
  };
  const std::string state = state_.string();
  const Case cases[] = {
      {"a configuration that does not parse", "maxControllers: many\n", kTwoGroups,
       "parse error: failed to load config: yaml parse error: maxControllers: invalid type: "
       "string \"many\", expected u64 at line 2 column 17"},
      {"resources that do not compile", "", "kind: Asset\n", "compile error: "},
      {"more groups than maxControllers", "maxControllers: 1\n", kTwoGroups,
       "parse error: dependency graph has 2 connected components, but maxControllers is set to 1. "
       "Reduce the number of independent asset groups or increase maxControllers in vrel.yaml."},
      {"a limit of 0", "maxControllers: 0\n", kTwoGroups,
       "parse error: dependency graph has 2 connected components, but maxControllers is set to 0. "
       "Reduce the number of independent asset groups or increase maxControllers in vrel.yaml."},
      {"a back-end type in capitals", "backend: {type: S3, bucket: b, region: r}\n", kTwoGroups,
       "parse error: unknown backend type: S3"},
      {"a bucket back-end without a bucket", "backend: {type: gcs}\n", kTwoGroups,
       "storage error: I/O error: backend.bucket is required for remote backends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_workspace(c.resources, c.config);
    const std::string error = failed_start(args());
    if (std::string(c.name) == "resources that do not compile") {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(lines_starting({"info started controllers"}).empty());
    run_.reset();
  }
  // The log stores are opened before any controller starts: a state directory that is a file
  // fails the start with no controller left behind.
  fs::remove_all(state_);
  testing::write_file(state_, "not a directory");
  write_workspace(kTwoGroups);
  EXPECT_EQ(failed_start(args()), "parse error: failed to open log store: I/O error: " +
                                      (state_ / "logs.db").string() + ": Not a directory");
  EXPECT_TRUE(lines_starting({"info started controllers"}).empty());
  EXPECT_FALSE(fs::exists(dir_ / "raw.ready"));

  // Every evaluation writes the evaluation cache: one that cannot be written fails the start too,
  // naming the directory.
  fs::remove(state_);
  fs::create_directories(state_);
  testing::write_file(dir_ / "cache", "not a directory");
  ServeArgs unwritable = args();
  unwritable.cache_dir = dir_ / "cache" / "evaluate";
  EXPECT_EQ(failed_start(unwritable), "io error: cannot write the evaluation cache: " +
                                          unwritable.cache_dir->string() + ": Not a directory");
  EXPECT_TRUE(lines_starting({"info started controllers"}).empty());
}

TEST_F(ServeTest, ControllerInputsFollowTheGroupsAndTheLimit) {
  // serve compiles, then refuses the limit: the target is there to read back.
  write_workspace(kTwoGroups, "maxControllers: 0\n");
  ASSERT_EQ(failed_start(args()).rfind("parse error: dependency graph has 2", 0), 0u);
  struct Case {
    const char* name;
    std::vector<std::string> selectors;
    std::vector<std::string> excludes;
    std::optional<std::uint64_t> max_controllers;
    std::optional<fs::path> cache_dir;
    std::vector<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"every asset, the limit equal to the groups",
       {},
       {},
       2,
       std::nullopt,
       {{"mart", "raw"}, {"solo"}}},
      {"one selected asset of a group", {"mart"}, {}, 1, dir_ / "cache", {{"mart"}}},
      {"nothing selected", {"solo"}, {"solo"}, 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config::load_config(dir_.path());
    ASSERT_TRUE(config.ok());
    config->max_controllers = c.max_controllers;
    auto target = compile::TargetReader::open(dir_ / "target");
    ASSERT_TRUE(target.ok()) << target.error().to_string();
    auto inputs = load_controller_inputs(*target, c.selectors, c.excludes, *config, c.cache_dir);
    ASSERT_TRUE(inputs.ok()) << inputs.error().to_string();
    std::vector<std::vector<std::string>> groups;
    for (const auto& input : *inputs) {
      groups.emplace_back();
      for (const auto& entry : input.assets) groups.back().push_back(entry.name);
      EXPECT_EQ(input.cache_dir, c.cache_dir.value_or(state_ / "cache" / "evaluate"));
    }
    EXPECT_EQ(groups, c.groups);
  }
  auto config = config::load_config(dir_.path());
  ASSERT_TRUE(config.ok());
  testing::write_file(dir_ / "target" / "graph.json", "{");
  auto target = compile::TargetReader::open(dir_ / "target");
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  auto damaged = load_controller_inputs(*target, {}, {}, *config, std::nullopt);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().to_string().rfind("compile error: ", 0), 0u)
      << damaged.error().to_string();
}

TEST_F(ServeTest, ARunConvergesAndEndsOnCtrlC) {
  write_workspace(kTwoGroups);
  start(args());
  wait_until_ready({"raw", "mart", "solo"});
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");

  // Without an export section nothing follows the controllers' own shutdown.
  EXPECT_EQ(
      lines_starting({"info compiling", "info compiled", "info started", "info received",
                      "info running final export"}),
      (std::vector<std::string>{"info compiling resources...", "info compiled nodes=3 edges=1",
                                "info started controllers, press Ctrl-C to stop controllers=2",
                                "info received Ctrl-C, shutting down..."}));
  EXPECT_EQ(rows("SELECT asset_name, stage, exit_code FROM sync_logs ORDER BY asset_name"),
            (std::vector<std::string>{"mart run 0", "raw run 0", "solo run 0"}));
  for (const char* asset : {"raw", "mart", "solo"}) {
    SCOPED_TRACE(asset);
    EXPECT_EQ(testing::read_file(state_ / "readiness" / (std::string(asset) + ".json")), "true");
    EXPECT_TRUE(fs::exists(state_ / "cache" / "evaluate" / (std::string(asset) + ".json")));
  }
  EXPECT_TRUE(lines_starting({"error", "warn controller"}).empty());
}

// Service managers and containers stop a daemon with SIGTERM; a closed terminal or ssh session
// sends SIGHUP.
TEST_F(ServeTest, SigtermAndSighupEndTheRunAsCtrlCDoes) {
  write_workspace(kTwoGroups);
  for (const int signal : {SIGTERM, SIGHUP}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(name);
    fs::remove_all(state_ / "readiness");
    fs::remove(state_ / "logs.db");
    lines_.clear();
    start(args());
    wait_until_ready({"raw", "mart", "solo"});
    ::kill(::getpid(), signal);
    EXPECT_EQ(run_->result(), "");
    run_.reset();
    EXPECT_EQ(lines_starting({"info received", "info shutting down controller"}),
              (std::vector<std::string>{"info received " + name + ", shutting down...",
                                        "info shutting down controller",
                                        "info shutting down controller"}));
    for (const char* asset : {"raw", "mart", "solo"}) {
      SCOPED_TRACE(asset);
      EXPECT_EQ(testing::read_file(state_ / "readiness" / (std::string(asset) + ".json")), "true");
    }
  }
}

// Independent assets on one DuckDB file, through two connection resources: four groups, one
// controller each, and still never two evaluations on the file at once.
TEST_F(ServeTest, AssetsOnOneDuckDbFileTakeTurnsAcrossControllers) {
  std::string resources = R"(
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: one}
spec: {type: duckdb, path: shared.db}
---
apiVersion: vrel.dev/v1alpha1
kind: Connection
metadata: {name: two}
spec: {type: duckdb, path: ./shared.db}
---
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: alone}
spec:
  - type: Command
    name: alone
    run: ["sh", "-c", "mkdir busy 2>/dev/null || touch overlap; sleep 0.2; rmdir busy; true"]
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: noop}
spec:
  run: {type: Command, args: ["true"]}
)";
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    const bool first = name[1] == '1' || name[1] == '3';
    resources += std::string("---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: ") +
                 name + "}\nspec: {connection: " + (first ? "one" : "two") +
                 ", onDrift: [{conditions: alone, sync: noop}]}\n";
  }
  write_workspace(resources);
  start(args());
  ASSERT_TRUE(eventually(
      [&] { return rows("SELECT 1 FROM evaluate_logs WHERE result = 'Ready'").size() == 4; }));
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_TRUE(logged("info started controllers, press Ctrl-C to stop controllers=4"));
  EXPECT_FALSE(fs::exists(dir_ / "overlap"));
}

TEST_F(ServeTest, ARunWithoutControllersStillEndsWithTheFinalExport) {
  write_workspace(kTwoGroups, "export: {connection: nowhere, dataset: logs}\n");
  ServeArgs selection = args();
  selection.selectors = {"solo"};
  selection.excludes = {"solo"};
  start(selection);
  wait_until_started();
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_EQ(lines_starting({"info started", "info received", "info running", "warn export"}),
            (std::vector<std::string>{
                "info started controllers, press Ctrl-C to stop controllers=0",
                "info received Ctrl-C, shutting down...", "info running final export...",
                "warn export connection resolution failed e=I/O error: unresolved reference: "
                "Connection 'nowhere' not found"}));
  run_.reset();
  lines_.clear();

  // The export's own log store cannot be opened: a warning, and serve still succeeds.
  fs::remove_all(state_);
  testing::write_file(state_, "not a directory");
  start(selection);
  wait_until_started();
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_EQ(lines_starting({"warn failed"}),
            std::vector<std::string>{"warn failed to open log store for export e=I/O error: " +
                                     (state_ / "logs.db").string() + ": Not a directory"});
}

TEST_F(ServeTest, CtrlCDuringStartUpIsRememberedAndAnUnwatchableOneEndsAtOnce) {
  write_workspace(kTwoGroups);
  ServeHooks hooks;
  // serve's thread has SIGINT blocked; another thread of this process takes it.
  hooks.after_compile = [] { ServeRun::ctrl_c(); };
  start(args(), hooks);
  EXPECT_EQ(run_->result(), "");
  EXPECT_EQ(
      lines_starting({"info started", "info received"}),
      (std::vector<std::string>{"info started controllers, press Ctrl-C to stop controllers=2",
                                "info received Ctrl-C, shutting down..."}));
  run_.reset();
  lines_.clear();

  // Another watch already holds SIGINT: serve cannot watch it and shuts down right away.
  {
    base::CtrlCWatch taken;
    start(args());
    EXPECT_EQ(run_->result(), "");
    run_.reset();
  }
  EXPECT_EQ(
      lines_starting({"info started", "info received"}),
      (std::vector<std::string>{"info started controllers, press Ctrl-C to stop controllers=2",
                                "info received Ctrl-C, shutting down..."}));
}

// serve's start-up reads the target under its lock, so another compile of the target that holds
// it then (here taken right after serve's own compile) is waited for, and Ctrl-C ends that wait:
// serve ends as at a Ctrl-C during its compile, having started no controller. Only a failure that
// the signal caused ends the run so: a target that cannot be read while Ctrl-C comes is still
// the run's error.
TEST_F(ServeTest, CtrlCDuringTheStartUpsReadOfTheTargetEndsOnlyTheWaitItCuts) {
  const struct {
    const char* name;
    bool held;  // else graph.json is damaged
    std::string error_start;
    std::vector<std::string> lines;
  } cases[] = {
      {"a wait for another compile's lock", true, "", {"info received Ctrl-C, shutting down..."}},
      {"a damaged graph.json", false, "compile error: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_workspace(kTwoGroups);
    base::UniqueFd held;
    ServeHooks hooks;
    hooks.after_compile = [&] {
      if (c.held) {
        const fs::path lock = dir_ / "target" / compile::kTargetLockFileName;
        held = base::UniqueFd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
      } else {
        testing::write_file(dir_ / "target" / "graph.json", "{");
      }
      ServeRun::ctrl_c_heard();
    };
    start(args(), hooks);
    const std::string error = run_->result();
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_EQ(error.empty(), c.error_start.empty()) << error;
    EXPECT_EQ(lines_starting({"info started", "info received"}), c.lines);
    run_.reset();
    lines_.clear();
  }
}

// The signal takes effect on the thread that hears it: with serve's own thread held right after
// its wait, as a starved machine may hold it for seconds, a sync that waits to retry its lock when
// the signal comes never starts its step, even once the lock is free and its retry comes.
TEST_F(ServeTest, TheSignalStopsSyncStartsWithoutWaitingForServesThread) {
  write_workspace(orders_workspace(R"({type: Command, args: ["touch", "started"]})"),
                  "lockRetryIntervalSeconds: 1\nlockRetryMaxAttempts: 100000\n");
  storage::LocalSyncLock other(state_ / "locks");
  ASSERT_TRUE(*other.acquire("orders", std::chrono::hours(1), "another-holder"));
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  // serve's thread goes on at the end of the test whatever it asserted.
  struct Release {
    std::atomic<bool>& released;
    ~Release() { released = true; }
  } release{released};
  ServeHooks hooks;
  hooks.after_signal = [&] {
    held = true;
    (void)eventually([&] { return released.load(); });
  };
  start(args(), hooks);
  ASSERT_TRUE(eventually([&] { return !lines_starting({"info lock held, waiting"}).empty(); }));
  ServeRun::ctrl_c();
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  ASSERT_TRUE(other.release("orders").ok());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_ / "started") ||
           !lines_starting({"warn skipping sync, shutting down asset=orders"}).empty();
  }));
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_EQ(lines_starting({"info received"}),
            std::vector<std::string>{"info received Ctrl-C, shutting down..."});
  released = true;
  EXPECT_EQ(run_->result(), "");
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_TRUE(rows("SELECT 1 FROM sync_logs WHERE stage = 'run'").empty());
}

// dbt compile has no time limit, and serve's thread holds the signals back while it compiles:
// Ctrl-C must still end that wait, and serve then returns without starting anything.
TEST_F(ServeTest, CtrlCWhileTheCompileWaitsForDbtEndsServeAtOnce) {
  const auto path = testing::ScopedEnv::path_with(fs::path(VREL_TOOLS_DIR) / "dbt");
  const fs::path calls = dir_ / "dbt-calls";
  write_workspace(
      "apiVersion: vrel.dev/v1alpha1\nkind: Origin\nmetadata: {name: o}\n"
      "spec: {type: DBT, connection: wh, projectDir: p,\n"
      "       env: {FAKE_DBT_SLEEP: '600', FAKE_DBT_RECORD_DIR: '" +
      calls.string() + "'}}\n");
  start(args());
  // Once the stand-in has recorded its call it is running (and then sleeping).
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(calls) && !testing::files_with_extension(calls, ".argv").empty(); }));
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_EQ(lines_starting({"info compiled", "info started", "info received"}),
            std::vector<std::string>{"info received Ctrl-C, shutting down..."});
}

TEST_F(ServeTest, ShutdownWaitsForARunningSyncWithoutAGracePeriod) {
  testing::ChildTether tether;
  write_workspace(orders_workspace(R"({type: Command, args: ["sh", "-c", "touch started; )" +
                                   tether.shell_loop() + R"(; touch ready"]})"));
  start(args());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); }));
  ServeRun::ctrl_c();
  ASSERT_TRUE(eventually(
      [&] { return logged("info waiting for in-flight sync tasks to finish count=1"); }));
  EXPECT_FALSE(run_->done());
  tether.release();
  EXPECT_EQ(run_->result(), "");
  EXPECT_TRUE(fs::exists(dir_ / "ready"));
  EXPECT_EQ(testing::read_file(state_ / "readiness" / "orders.json"), "false");
  EXPECT_TRUE(lines_starting({"warn controller"}).empty());
}

TEST_F(ServeTest, AControllerStillSyncingAfterTheGracePeriodIsAborted) {
  testing::ChildTether tether;
  write_workspace(orders_workspace(R"({type: Command, args: ["sh", "-c", "echo $$ > step.pid; )" +
                                   tether.shell_loop() + R"("]})"),
                  "terminationGracePeriodSeconds: 1\n");
  start(args());
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_ / "step.pid") && !testing::read_file(dir_ / "step.pid").empty();
  }));
  const pid_t step = std::stoi(testing::read_file(dir_ / "step.pid"));
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_TRUE(logged("warn controller did not shut down within timeout, aborting timeout=1s"));
  // The abort killed the step's process group before serve returned; readiness was saved.
  EXPECT_TRUE(eventually([&] { return testing::process_ended(step); }));
  EXPECT_EQ(testing::read_file(state_ / "readiness" / "orders.json"), "false");
  EXPECT_FALSE(fs::exists(state_ / "locks" / "orders.lock"));
}

TEST_F(ServeTest, EvaluationFailuresArePostedToTheProjectsSlackChannel) {
  constexpr std::string_view kToken = "xoxb-serve-test";
  testing::FakeSlackServer slack{std::string(kToken)};
  base::http::ScopedBaseUrl endpoint{base::http::Service::kSlack, slack.url()};
  testing::ScopedEnv token{"SLACK_BOT_TOKEN", std::string(kToken)};
  // The condition's program does not exist: every evaluation fails; the sync that follows fails
  // too and backs off, so the asset rests after its second evaluation.
  write_workspace(orders_workspace(R"({type: Command, args: ["false"]})", "no-such-program"),
                  "notify: {slack: {channel: '#ops'}}\n");

  // Without a project directory no notifier is built, although vrel.yaml names a channel.
  start(args());
  ASSERT_TRUE(eventually([&] { return rows("SELECT 1 FROM sync_logs").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return lines_starting({"error evaluation failed"}).size() == 2; }));
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  EXPECT_TRUE(slack.seen().empty());
  run_.reset();

  ServeArgs with_project = args();
  with_project.project_dir = dir_.path();
  start(with_project);
  ASSERT_TRUE(slack.wait_for_requests(1));
  ServeRun::ctrl_c();
  EXPECT_EQ(run_->result(), "");
  const auto seen = slack.seen();
  EXPECT_EQ(seen[0].authorization, "Bearer " + std::string(kToken));
  EXPECT_EQ(seen[0].body,
            "{\"channel\":\"#ops\",\"text\":\"[vrel] Asset `orders` evaluation failed: command "
            "error: failed to spawn 'no-such-program': No such file or directory\"}");
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// A Slack that takes posts and never answers must not hold up serve's return: with more
// notifications than the sender's threads, the waiting ones are dropped with one warning and
// those in flight are given up after a short limit, where waiting for each in turn would take
// minutes.
TEST_F(ServeTest, ASlackThatNeverAnswersDoesNotHoldUpTheReturn) {
  constexpr std::string_view kToken = "xoxb-serve-test";
  testing::FakeSlackServer slack{std::string(kToken)};
  slack.set_unresponsive(true);
  base::http::ScopedBaseUrl endpoint{base::http::Service::kSlack, slack.url()};
  testing::ScopedEnv token{"SLACK_BOT_TOKEN", std::string(kToken)};
  // Twelve independent assets whose evaluations all fail: twelve notifications at least, four
  // of them posted and held by Slack, the others waiting for a thread.
  constexpr int kAssets = 12;
  std::string resources = R"(
apiVersion: vrel.dev/v1alpha1
kind: Conditions
metadata: {name: broken}
spec:
  - {type: Command, name: ready, run: ["no-such-program"]}
---
apiVersion: vrel.dev/v1alpha1
kind: Sync
metadata: {name: fail}
spec:
  run: {type: Command, args: ["false"]}
)";
  for (int i = 0; i < kAssets; ++i) {
    resources += "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: a" +
                 std::to_string(i) + "}\nspec:\n  onDrift: [{conditions: broken, sync: fail}]\n";
  }
  write_workspace(resources, "notify: {slack: {channel: '#ops'}}\n");

  ServeArgs with_project = args();
  with_project.project_dir = dir_.path();
  start(with_project);
  ASSERT_TRUE(slack.wait_for_requests(4));
  // The warning comes after the notification was handed to the sender.
  ASSERT_TRUE(eventually(
      [&] { return lines_starting({"error evaluation failed"}).size() >= std::size_t{kAssets}; }));
  ServeRun::ctrl_c();
  // Under the watchdog of a minute; waiting for every post would take 3 x 30 s.
  EXPECT_EQ(run_->result(), "");

  const auto dropped = lines_starting({"warn notifications dropped at shutdown"});
  ASSERT_EQ(dropped.size(), 1u);
  const std::string count = dropped[0].substr(dropped[0].rfind("count=") + 6);
  EXPECT_GE(std::stoi(count), kAssets - 4) << dropped[0];
  // The four posts Slack held failed, as cancelled (or timed out on a very slow machine).
  EXPECT_EQ(lines_starting({"warn notification failed"}).size(), 4u);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve
