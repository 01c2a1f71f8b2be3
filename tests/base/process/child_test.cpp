// Starting and waiting for real children: output capture, exit kinds, spawn failures, the
// child's PATH, deadlines, cancellation, abandoned children and descriptor hygiene.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/process/child.h"
#include "base/process/reaper.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tether.h"

namespace vrel::base::process {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vrel::testing::ChildTether;
using vrel::testing::eventually;
using vrel::testing::process_ended;

Command shell(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildTest, ReportsOutputAndHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", "exit status: 0", "out", "err"},
      {"printf partial; exit 3", "exit status: 3", "partial", ""},
      {"kill -9 $$", "signal: 9 (SIGKILL)", "", ""},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto output = run(shell(c.script));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->status.to_string(), c.status);
    EXPECT_EQ(output->out, c.out);
    EXPECT_EQ(output->err, c.err);
  }
}

TEST(ChildTest, ChildStartsWithDefaultSignalsEvenWhenWeIgnoreThem) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  auto output = run(shell("kill -PIPE $$"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->status.signal(), SIGPIPE);
}

TEST(ChildTest, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  auto output = run(shell("(yes out | head -c 3000000) & (yes err | head -c 2000000) >&2; wait"));
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->out.size(), 3000000u);
  EXPECT_EQ(output->err.size(), 2000000u);
  EXPECT_EQ(output->out.substr(0, 8), "out\nout\n");
}

TEST(ChildTest, FeedsLargeInputWhileDrainingOutput) {
  Command cat;
  cat.program = "cat";
  cat.stdin_mode = Stdio::kPipe;
  cat.input.assign(4'000'000, 'x');
  cat.input += "end";
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    WaitOptions options;
    if (timed) options.bound.deadline = system_clock().monotonic() + std::chrono::hours(1);
    auto output = run(cat, options);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->out, cat.input);
  }
}

TEST(ChildTest, ChildThatStopsReadingInputIsNotAFailure) {
  Command c = shell("exec 0<&-; printf closed");
  c.stdin_mode = Stdio::kPipe;
  c.input.assign(1'000'000, 'x');
  auto output = run(c);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, "closed");
}

TEST(ChildTest, NullStreamsAreEmpty) {
  Command c = shell("cat; printf out; printf err >&2");
  c.stdout_mode = Stdio::kNull;
  auto output = run(c);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "err");
}

TEST(ChildTest, SpawnFailuresCarryTheOperatingSystemReason) {
  testing::TempDir dir;
  testing::write_file(dir / "bin/not-executable", "#!/bin/sh\n");
  fs::create_directories(dir / "bin/a-directory");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"no-such-program-anywhere", {}, ENOENT, "No such file or directory"},
      {(dir / "missing").string(), {}, ENOENT, "No such file or directory"},
      {"not-executable", {}, EACCES, "Permission denied"},
      {"a-directory", {}, ENOENT, "No such file or directory"},
      {"", {}, ENOENT, "No such file or directory"},
      {"true", {std::string("a\0b", 3)}, EINVAL, "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Command command;
    command.program = c.program;
    command.args = c.args;
    command.env = std::map<std::string, std::string>{{"PATH", (dir / "bin").string() + ":/bin"}};
    auto child = spawn(command);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().kind, ProcessErrorKind::kSpawn);
    EXPECT_EQ(child.error().os_error, c.error);
    EXPECT_EQ(child.error().to_string(), c.message);
  }
}

TEST(ChildTest, LooksProgramsUpOnTheChildsPathAndPassesExactlyItsEnvironment) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::copy_file("/usr/bin/env", dir / "bin/show-env");
  Command command;
  command.program = "show-env";

  // The parent's PATH does not know the program.
  auto missing = spawn(command);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error, ENOENT);

  const std::string path = (dir / "bin").string();
  command.env = std::map<std::string, std::string>{{"PATH", path}, {"ONLY", "x y"}};
  auto output = run(command);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, "ONLY=x y\nPATH=" + path + "\n");
}

TEST(ChildTest, InheritsTheWholeEnvironmentWhenNoneIsGiven) {
  auto output = run(shell("printf %s \"$HOME\""));
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, ::getenv("HOME"));
}

TEST(ChildTest, TimeoutKillsTheChildWhenAsked) {
  // Waits for the tether, so it never outlives the test.
  ChildTether tether;
  Command sleeper = shell(tether.shell_loop());
  auto child = spawn(sleeper);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  const pid_t pid = child->pid();
  WaitOptions options;
  options.bound.deadline = system_clock().monotonic() + milliseconds(50);
  auto output = child->wait(options);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind, ProcessErrorKind::kTimeout);
  EXPECT_TRUE(process_gone(pid));
}

// Every child leads a process group of its own, unless its caller asks for its own group.
TEST(ChildTest, GivingUpOnAGroupLeaderKillsItsDescendants) {
  // A grandchild holding the output pipes, while the shell waits for it or after it has left.
  for (const char* script :
       {"sleep 1000 & echo $! > grandchild.pid; wait", "sleep 1000 & echo $! > grandchild.pid"}) {
    SCOPED_TRACE(script);
    fs::remove("grandchild.pid");
    Command c = shell(script);
    auto child = spawn(c);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually(
        [] { return vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n"); }));
    const pid_t grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
    EXPECT_EQ(::getpgid(grandchild), ::getpgid(pid));
    EXPECT_NE(::getpgid(pid), ::getpgrp());

    ManualClock clock;
    WaitOptions options;
    options.bound.clock = &clock;
    options.bound.deadline = clock.monotonic();
    auto output = child->wait(options);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind, ProcessErrorKind::kTimeout);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  }
}

TEST(ChildTest, GroupLeaderThatEndsNormallyIsReaped) {
  Command c = shell("printf done; exit 4");
  WaitOptions options;
  options.bound.deadline = system_clock().monotonic() + std::chrono::seconds(600);
  auto output = run(c, options);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, "done");
  EXPECT_EQ(output->status.to_string(), "exit status: 4");
}

TEST(ChildTest, AbandonedChildKeepsRunningAndIsReapedWhenItEnds) {
  // Waits for the tether, so it never outlives the test.
  ChildTether tether;
  Command sleeper = shell(tether.shell_loop());
  auto child = spawn(sleeper);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  const pid_t pid = child->pid();
  ManualClock clock;
  WaitOptions options;
  options.bound.clock = &clock;
  options.bound.deadline = clock.monotonic();
  options.on_give_up = GiveUp::kAbandon;
  auto output = child->wait(options);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind, ProcessErrorKind::kTimeout);
  EXPECT_EQ(::kill(pid, 0), 0) << "the abandoned child must still run";
  EXPECT_GE(reaper_pending(), 1u);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A zombie still answers kill(pid, 0); only reaping makes the pid disappear.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ChildTest, DroppedChildIsReapedAndItsPipesDrained) {
  Command c = shell("cat; yes | head -c 1000000");
  c.stdin_mode = Stdio::kPipe;
  c.input = "never written";
  pid_t pid;
  {
    auto child = spawn(c);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    pid = child->pid();
  }
  // Dropping closed its input; it writes more than a pipe holds, which only a drain lets finish.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ChildTest, OutputReadyAtTheDeadlineCountsAsDone) {
  auto child = spawn(shell("printf done"));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  siginfo_t info{};
  // Wait for the exit without collecting it, so the child is finished before our wait starts.
  ASSERT_EQ(::waitid(P_PID, child->pid(), &info, WEXITED | WNOWAIT), 0);
  ManualClock clock;
  WaitOptions options;
  options.bound.clock = &clock;
  options.bound.deadline = clock.monotonic();
  auto output = child->wait(options);
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->out, "done");
  EXPECT_TRUE(output->status.success());
}

TEST(ChildTest, StopRequestCancelsTheWait) {
  // Waits for the tether, so it never outlives the test.
  ChildTether tether;
  Command sleeper = shell(tether.shell_loop());
  for (bool before_wait : {true, false}) {
    SCOPED_TRACE(before_wait);
    auto child = spawn(sleeper);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const pid_t pid = child->pid();
    std::stop_source stop;
    if (before_wait) stop.request_stop();
    std::jthread requester([&] {
      if (!before_wait) stop.request_stop();
    });
    WaitOptions options;
    options.bound.stop = stop.get_token();
    auto output = child->wait(options);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind, ProcessErrorKind::kCancelled);
    EXPECT_TRUE(process_gone(pid));
  }
}

// A caller that gave up before the start (Ctrl-C, a spent deadline) gets no child at all, not
// one that is started only to be killed or left running: even a caller that lets its children
// run on leaves none behind.
TEST(ChildTest, ARunWhoseBoundHasPassedStartsNothing) {
  // Would wait for the tether: a child started here would still be with the reaper below.
  ChildTether tether;
  ManualClock clock;
  std::stop_source stop;
  stop.request_stop();
  struct Case {
    const char* name;
    WaitOptions options;
    ProcessErrorKind kind;
  };
  const Case cases[] = {
      {"stopped",
       {Bound{stop.get_token()}, GiveUp::kAbandon, std::nullopt},
       ProcessErrorKind::kCancelled},
      {"deadline passed",
       {Bound{{}, clock.monotonic(), &clock}, GiveUp::kAbandon, std::nullopt},
       ProcessErrorKind::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t pending = reaper_pending();
    auto output = run(shell(tether.shell_loop()), c.options);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind, c.kind);
    EXPECT_EQ(reaper_pending(), pending);
  }
}

// What a child given up on had written stays with the error, for callers that record it.
TEST(ChildTest, AChildGivenUpOnLeavesWhatItWroteInTheError) {
  ChildTether tether;
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "timed out");
    fs::remove("printed");
    Command c = shell("echo out; echo err >&2; touch printed; " + tether.shell_loop());
    c.stdout_mode = Stdio::kPipe;
    c.stderr_mode = Stdio::kPipe;
    auto child = spawn(c);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually([] { return fs::exists("printed"); }));
    ManualClock clock;
    std::stop_source stop;
    WaitOptions options;
    options.bound.clock = &clock;
    if (stopped) {
      stop.request_stop();
      options.bound.stop = stop.get_token();
    } else {
      options.bound.deadline = clock.monotonic();
    }
    auto output = child->wait(options);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind,
              stopped ? ProcessErrorKind::kCancelled : ProcessErrorKind::kTimeout);
    EXPECT_EQ(output.error().out_so_far, "out\n");
    EXPECT_EQ(output.error().err_so_far, "err\n");
    EXPECT_TRUE(process_gone(pid));
  }
}

// The child's descriptors above 2 that are not files: pipes, sockets, event and process
// descriptors can only have come from us. (Files are left out: a child that has just started
// may still hold a shared library open while the loader runs.)
std::vector<std::string> stray_descriptors(pid_t pid) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const std::string fd = entry.path().filename().string();
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (fd != "0" && fd != "1" && fd != "2" && !ec && !target.starts_with("/")) {
      stray.push_back(fd + " -> " + target);
    }
  }
  return stray;
}

TEST(ChildTest, NoDescriptorLeaksIntoChildrenStartedAtTheSameTime) {
  Command cat;
  cat.program = "cat";
  cat.stdin_mode = Stdio::kPipe;
  cat.input = "fed";
  constexpr int kThreads = 4, kPerThread = 16;
  std::vector<std::vector<Child>> children(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto child = spawn(cat);
          if (child.ok()) children[t].push_back(std::move(child).value());
        }
      });
    }
  }
  for (auto& group : children) {
    ASSERT_EQ(group.size(), static_cast<size_t>(kPerThread));
    // Every child waits for its input, which is fed only below, so all are alive here.
    for (auto& child : group) EXPECT_THAT(stray_descriptors(child.pid()), ::testing::IsEmpty());
  }
  for (auto& group : children) {
    for (auto& child : group) {
      auto output = child.wait();
      ASSERT_TRUE(output.ok()) << output.error().to_string();
      EXPECT_EQ(output->out, "fed");
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::process
