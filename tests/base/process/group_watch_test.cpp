// The group watcher, started as its own program or (where that cannot run) as a forked copy of
// this process: it ends its group when the lease is lost or its caller dies, leaves it alone when
// released, and shows itself to ps and top by its name.
#include "base/process/group_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process/group_watcher/image.h"
#include "base/process/lease.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/watch_mode.h"

namespace vrel::base::process {
namespace {
namespace VREL_UNITY_ID {

using namespace std::chrono_literals;
using vrel::testing::eventually;
using vrel::testing::process_ended;
using vrel::testing::read_file_if_present;

std::string proc(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// `sleep 300` in the watched group; its pid, or -1.
pid_t sleeper_in(const GroupWatch& watch) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, watch.group());
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char program[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

TEST(GroupWatchTest, TheWatcherIsAProgramOfItsOwnNotACopyOfThisProcess) {
  if (group_watcher::program_image().empty()) GTEST_SKIP() << "no watcher program built here";
  auto watch = GroupWatch::start();
  ASSERT_TRUE(watch.ok()) << watch.error();
  // Run from its memory file.
  const std::string exe = std::filesystem::read_symlink(proc(watch->group(), "exe")).string();
  EXPECT_TRUE(exe.starts_with("/memfd:vrel-watch")) << exe;
  EXPECT_EQ(::getpgid(watch->group()), watch->group());
  // The standard streams and the tether, nothing of ours (once the program has closed the rest).
  const std::string fds = proc(watch->group(), "fd");
  EXPECT_TRUE(eventually([&] {
    return std::distance(std::filesystem::directory_iterator(fds),
                         std::filesystem::directory_iterator{}) == 4;
  }));
}

TEST(GroupWatchTest, TheWatcherHoldsItsTetherWhenAStandardStreamIsClosed) {
  if (group_watcher::program_image().empty()) GTEST_SKIP() << "no watcher program built here";
  // With standard input closed, the tether's socket takes descriptor 0, which the spawn also
  // points at /dev/null.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto watch = GroupWatch::start();
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(watch.ok()) << watch.error();
  std::error_code error;
  EXPECT_TRUE(std::filesystem::read_symlink(proc(watch->group(), "fd/3"), error)
                  .string()
                  .starts_with("socket:"))
      << error.message();
}

class EachWatcherTest : public InEachWatchMode {};
INSTANTIATE_TEST_SUITE_P(Watchers, EachWatcherTest, kWatchModes, watch_mode_name);

TEST_P(EachWatcherTest, ALostLeaseEndsTheGroupAndAReleaseLeavesIt) {
  auto lease = std::make_shared<Lease>(BootClock::now() + 600s);
  auto watched = GroupWatch::start(lease);
  ASSERT_TRUE(watched.ok()) << watched.error();
  const pid_t ended = sleeper_in(*watched);
  ASSERT_GT(ended, 0);
  lease->revoke();
  EXPECT_TRUE(eventually([&] { return process_ended(ended); }));
  if (!process_ended(ended)) ::kill(ended, SIGKILL);
  ::waitpid(ended, nullptr, 0);
  watched->release();

  auto released = GroupWatch::start();
  ASSERT_TRUE(released.ok()) << released.error();
  const pid_t kept = sleeper_in(*released);
  ASSERT_GT(kept, 0);
  released->release();
  EXPECT_EQ(::kill(kept, 0), 0) << "a released watcher ends nothing";
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

TEST_P(EachWatcherTest, TheWatcherShowsItsNameToPsAndTop) {
  auto watch = GroupWatch::start();
  ASSERT_TRUE(watch.ok()) << watch.error();
  // The name ps -e and top show, set by the watcher itself once it runs.
  std::string comm;
  EXPECT_TRUE(eventually([&] {
    comm = read_file_if_present(proc(watch->group(), "comm"));
    return comm == "vrel-watch\n";
  })) << comm;
  // The command line ps -f shows: the program's own; a forked copy keeps ours.
  if (program()) {
    EXPECT_EQ(read_file_if_present(proc(watch->group(), "cmdline")), std::string("vrel-watch", 11));
  }
}

TEST_P(EachWatcherTest, EachModeRunsItsOwnKindOfWatcher) {
  auto watch = GroupWatch::start();
  ASSERT_TRUE(watch.ok()) << watch.error();
  const auto exe = std::filesystem::read_symlink(proc(watch->group(), "exe"));
  if (program()) {
    EXPECT_TRUE(exe.string().starts_with("/memfd:vrel-watch")) << exe;
  } else {
    EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe"));
  }
}

TEST_P(EachWatcherTest, WatchersStartedFromManyThreadsAtOnceAllRunAndWarnAtMostOnce) {
  vrel::testing::LogCapture::installed().take();
  // The first watchers of the process, all at once: one of them makes the memory file (or finds
  // that it cannot be made) while the others wait for it.
  constexpr int kThreads = 4, kPerThread = 8;
  std::vector<std::vector<GroupWatch>> watches(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto watch = GroupWatch::start();
          if (watch.ok()) watches[t].push_back(std::move(watch).value());
        }
      });
    }
  }
  for (const auto& started : watches) EXPECT_EQ(started.size(), static_cast<size_t>(kPerThread));
  watches.clear();
  EXPECT_EQ(vrel::testing::take_warning_lines().size(), program() ? 0U : 1U);
}

// Writes `pid` and a newline to `path` with system calls only (from a forked copy of the test).
void write_pid(const char* path, pid_t pid) {
  const std::string line = std::to_string(pid) + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

TEST_P(EachWatcherTest, ACallerKilledWithSigkillTakesItsGroupWithIt) {
  // The memory file (or the decision to fork) is settled here, not in the forked caller.
  ASSERT_TRUE(GroupWatch::start().ok());
  std::filesystem::remove("sleeper.pid");
  const auto lease = std::make_shared<Lease>(BootClock::now() + 600s);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // Starts a group under a lease that is far from running out, then waits to be killed; it
    // never returns into the test framework.
    auto watch = GroupWatch::start(lease);
    if (!watch.ok()) ::_exit(1);
    write_pid("sleeper.pid", sleeper_in(*watch));
    for (;;) ::pause();
  }
  const bool started =
      eventually([] { return read_file_if_present("sleeper.pid").ends_with("\n"); });
  ::kill(caller, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(started) << "the caller did not start its group";
  const pid_t sleeper = std::stoi(read_file_if_present("sleeper.pid"));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return process_ended(sleeper); }));
  if (!process_ended(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::process
