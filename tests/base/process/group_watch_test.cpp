// The group watcher, started as its own program or (where that cannot run) as a forked copy of
// this process: it ends its group when the lease is lost and leaves it alone when released.
#include "base/process/group_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "base/process/lease.h"
#include "support/eventually.h"

namespace vrel::base::process {
namespace {

using namespace std::chrono_literals;
using vrel::testing::eventually;
using vrel::testing::process_ended;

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

struct Start {
  const char* name;
  Result<GroupWatch, int> (*start)(std::shared_ptr<Lease>);
};
const Start kStarts[] = {{"program", &GroupWatch::start}, {"forked", &GroupWatch::start_forked}};

TEST(GroupWatchTest, TheWatcherIsAProgramOfItsOwnNotACopyOfThisProcess) {
  auto watch = GroupWatch::start();
  ASSERT_TRUE(watch.ok()) << watch.error();
  const std::string exe = "/proc/" + std::to_string(watch->group()) + "/exe";
  EXPECT_NE(std::filesystem::read_symlink(exe), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(::getpgid(watch->group()), watch->group());
  // The standard streams and the tether, nothing of ours (once the program has closed the rest).
  const std::string fds = "/proc/" + std::to_string(watch->group()) + "/fd";
  EXPECT_TRUE(eventually([&] {
    return std::distance(std::filesystem::directory_iterator(fds),
                         std::filesystem::directory_iterator{}) == 4;
  }));
}

TEST(GroupWatchTest, TheWatcherHoldsItsTetherWhenAStandardStreamIsClosed) {
  // With standard input closed, the tether's socket takes descriptor 0, which the spawn also
  // points at /dev/null.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto watch = GroupWatch::start();
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(watch.ok()) << watch.error();
  const std::string tether = "/proc/" + std::to_string(watch->group()) + "/fd/3";
  std::error_code error;
  EXPECT_TRUE(std::filesystem::read_symlink(tether, error).string().starts_with("socket:"))
      << error.message();
}

TEST(GroupWatchTest, ALostLeaseEndsTheGroupAndAReleaseLeavesIt) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    auto lease = std::make_shared<Lease>(BootClock::now() + 600s);
    auto watched = start.start(lease);
    ASSERT_TRUE(watched.ok()) << watched.error();
    const pid_t ended = sleeper_in(*watched);
    ASSERT_GT(ended, 0);
    lease->revoke();
    EXPECT_TRUE(eventually([&] { return process_ended(ended); }));
    if (!process_ended(ended)) ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    watched->release();

    auto released = start.start(nullptr);
    ASSERT_TRUE(released.ok()) << released.error();
    const pid_t kept = sleeper_in(*released);
    ASSERT_GT(kept, 0);
    released->release();
    EXPECT_EQ(::kill(kept, 0), 0) << "a released watcher ends nothing";
    ::kill(kept, SIGKILL);
    ::waitpid(kept, nullptr, 0);
  }
}

}  // namespace
}  // namespace vrel::base::process
