#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/lock_info.h"
#include "support/as_nobody.h"
#include "support/eventually.h"
#include "support/hostile_paths.h"
#include "support/stale_files.h"
#include "support/temp_dir.h"

namespace vrel::runtime::storage {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::ManualClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kStart = 1'700'000'000;

TEST(LockInfoTest, ExpiresStrictlyAfterTtl) {
  struct Case {
    const char* what;
    std::uint64_t acquired;
    std::uint64_t ttl;
    std::chrono::system_clock::duration now;
    bool expired;
  };
  const Case cases[] = {
      {"same second, ttl 0", kStart, 0, std::chrono::seconds(kStart) + 999ms, false},
      {"next second, ttl 0", kStart, 0, std::chrono::seconds(kStart + 1), true},
      {"at the last held second", kStart, 10, std::chrono::seconds(kStart + 10), false},
      {"one past it", kStart, 10, std::chrono::seconds(kStart + 11), true},
      {"sum beyond 64 bits", kStart, UINT64_MAX, std::chrono::seconds(kStart + 100), false},
      {"clock before 1970", 0, 0, -std::chrono::seconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock{ManualClock::WallTime{c.now}};
    EXPECT_EQ((LockInfo{"e", c.acquired, c.ttl}.is_expired(clock)), c.expired);
  }
  ManualClock before_epoch{ManualClock::WallTime{-std::chrono::seconds(5)}};
  EXPECT_EQ(LockInfo::taken_now("e", 1900ms, before_epoch), (LockInfo{"e", 0, 1}));
}

TEST(LockInfoTest, ReaderIsStrict) {
  EXPECT_EQ(
      *read_lock_info(R"({"ttl_secs":5,"execution_id":"e","acquired_at_epoch_secs":7,"x":1})"),
      (LockInfo{"e", 7, 5}));
  for (const char* text : {"", "{}", R"({"execution_id":"e","acquired_at_epoch_secs":7})",
                           R"({"execution_id":"e","acquired_at_epoch_secs":-7,"ttl_secs":5})",
                           R"({"execution_id":"e","acquired_at_epoch_secs":7.5,"ttl_secs":5})",
                           R"({"execution_id":"e","acquired_at_epoch_secs":"7","ttl_secs":5})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_lock_info(text).ok());
  }
}

class LocalSyncLockTest : public ::testing::Test {
 protected:
  fs::path lock_file(const std::string& name = "orders") {
    return dir_ / "locks" / (name + ".lock");
  }
  TempDir dir_;
  ManualClock clock_{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  LocalSyncLock lock_{dir_ / "locks", clock_};
};

TEST_F(LocalSyncLockTest, FreeLockIsTakenOnceWithItsRecord) {
  EXPECT_TRUE(*lock_.acquire("orders", 1900ms, "e1"));
  EXPECT_EQ(read_file(lock_file()),
            "{\n"
            "  \"execution_id\": \"e1\",\n"
            "  \"acquired_at_epoch_secs\": 1700000000,\n"
            "  \"ttl_secs\": 1\n"
            "}");
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e2"));
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e1"));  // not re-entrant
  clock_.advance(1s);
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e2"));  // held through second S + TTL
  clock_.advance(1s);
  EXPECT_TRUE(*lock_.acquire("orders", 60s, "e2"));
  EXPECT_EQ(read_lock_info(read_file(lock_file()))->execution_id, "e2");
}

TEST_F(LocalSyncLockTest, StaleOrBrokenRecordsAreTakenOver) {
  struct Case {
    const char* what;
    std::string content;
    bool acquired;
  };
  const Case cases[] = {
      {"empty file", "", true},
      {"empty object", "{}", true},
      {"no ttl_secs", R"({"execution_id":"x","acquired_at_epoch_secs":1700000000})", true},
      {"not UTF-8", "\xff\xfe", true},
      {"expired", R"({"execution_id":"x","acquired_at_epoch_secs":1,"ttl_secs":5})", true},
      {"held, with an extra key",
       R"({"execution_id":"x","acquired_at_epoch_secs":1700000000,"ttl_secs":5,"host":"h"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(lock_file(), c.content);
    EXPECT_EQ(*lock_.acquire("orders", 60s, "e1"), c.acquired);
    EXPECT_EQ(read_lock_info(read_file(lock_file()))->execution_id, c.acquired ? "e1" : "x");
  }
}

// What is not a regular file under a lock's name (a directory, a FIFO, a device, a socket) can
// hold no record, and neither can a file larger than the file layer reads: every call says so,
// naming the file, none takes it for a held lock, and none waits on it (a FIFO without a writer
// blocks an open that waits).
TEST_F(LocalSyncLockTest, ALockFileThatIsNotARegularFileIsReportedAsSuch) {
  using Call = std::function<std::optional<StorageError>()>;
  auto error_of = [](const auto& result) {
    return result.ok() ? std::nullopt : std::optional<StorageError>(result.error());
  };
  const Call calls[] = {
      [&] { return error_of(lock_.acquire("orders", 60s, "e1")); },
      [&] { return error_of(lock_.release("orders")); },
      [&] { return error_of(lock_.release_if_held("orders", "e1")); },
      [&] { return error_of(lock_.renew("orders", 60s, "e1")); },
  };
  const auto found = [&](std::string_view kind) {
    return lock_file().string() + ": found " + std::string(kind) + ", not a regular file";
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  int socket_fd = -1;
  const Case cases[] = {
      {"directory", [&] { fs::create_directories(lock_file()); }, found("a directory")},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0); }, found("a FIFO")},
      {"device", [&] { fs::create_symlink("/dev/null", lock_file()); }, found("a device")},
      {"socket",
       [&] {
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(socket_fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = lock_file().string();
         ASSERT_LT(path.size(), sizeof(address.sun_path));
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
       },
       found("a socket")},
      {"larger than the file layer reads (sparse)",
       [&] {
         write_file(lock_file(), "");
         fs::resize_file(lock_file(), base::kMaxReadBytes + 1);
       },
       lock_file().string() + " is larger than 2147483648 bytes"},
  };
  fs::create_directories(dir_ / "locks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lock_file());
    c.make();
    for (const Call& call : calls) {
      const auto error = call();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->to_string(), "I/O error: " + c.error);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock_file())));
  }
  fs::remove_all(lock_file());
  if (socket_fd >= 0) ::close(socket_fd);
}

// A lock directory that cannot be looked at (a file on its way, a link loop, a name too long)
// is no answer about the lock: every call fails naming the path, and none reports the lock as
// gone or as someone else's, which would end a holder's renewals or skip its release.
TEST(LocalSyncLockDirectoryTest, ADirectoryThatCannotBeLookedAtIsAnErrorForEveryCall) {
  TempDir dir;
  ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  for (const auto& hostile : testing::make_hostile_dirs(dir / "hostile")) {
    SCOPED_TRACE(hostile.what);
    LocalSyncLock lock(hostile.dir, clock);
    const std::string os_text = base::os_error_text(hostile.error_number);
    auto check = [&](const char* call, const auto& result) {
      SCOPED_TRACE(call);
      ASSERT_FALSE(result.ok());
      const std::string text = result.error().to_string();
      // The path is shown as a path is: its start is the folder's, or, for a name longer than a
      // file name can be, what it is.
      const std::string start =
          base::not_a_path(hostile.dir) ? "a text of " : base::shown_path(hostile.dir);
      EXPECT_EQ(text.rfind("I/O error: " + start, 0), 0u) << text;
      EXPECT_NE(text.find(os_text), std::string::npos) << text;
    };
    check("acquire", lock.acquire("orders", 60s, "e1"));
    check("release", lock.release("orders"));
    check("release_if_held", lock.release_if_held("orders", "e1"));
    check("renew", lock.renew("orders", 60s, "e1"));
  }
}

// Run as a user who may not search the lock folder, no lock file there can be looked at, which
// says nothing about any lock: every call fails naming the lock's path and its cause. A lock file
// that is there but cannot be read still counts as held.
TEST(LocalSyncLockDirectoryTest, AFolderThatCannotBeSearchedIsAnErrorAnUnreadableFileIsHeld) {
  TempDir dir;
  ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  fs::create_directories(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::owner_all);
  write_file(dir / "open" / "orders.lock", "");
  fs::permissions(dir / "open" / "orders.lock", fs::perms::owner_read | fs::perms::owner_write);
  if (std::string why = testing::open_to_nobody(dir.path()); !why.empty()) GTEST_SKIP() << why;
  auto text_of = [](const auto& result) -> std::string {
    if (!result.ok()) return result.error().to_string();
    if constexpr (std::is_same_v<typename std::decay_t<decltype(result)>::value_type, bool>) {
      return *result ? "true" : "false";
    } else {
      return "ok";
    }
  };
  const std::string got = testing::run_as_nobody([&] {
    LocalSyncLock closed(dir / "closed", clock);
    LocalSyncLock open(dir / "open", clock);
    return text_of(closed.acquire("orders", 60s, "e1")) + "\n" +
           text_of(closed.release_if_held("orders", "e1")) + "\n" +
           text_of(closed.renew("orders", 60s, "e1")) + "\n" + text_of(closed.release("orders")) +
           "\n" + text_of(open.acquire("orders", 60s, "e1"));
  });
  const std::string denied =
      "I/O error: " + (dir / "closed" / "orders.lock").string() + ": Permission denied";
  EXPECT_EQ(got, denied + "\n" + denied + "\n" + denied + "\n" + denied + "\nfalse");
}

// A process short of descriptors cannot tell what is under a lock's name: the calls that would
// change the lock fail with the I/O error and leave the lock file in place, never acting on it
// without its flock. Each call runs in a child whose descriptor limit is what it has open.
TEST_F(LocalSyncLockTest, OutOfDescriptorsLeavesTheLockInPlace) {
  using Call = std::function<StorageResult<bool>(LocalSyncLock&)>;
  const Call calls[] = {
      [](LocalSyncLock& l) -> StorageResult<bool> {
        VREL_TRY_VOID(l.release("orders"));
        return true;
      },
      [](LocalSyncLock& l) { return l.release_if_held("orders", "e1"); },
      [](LocalSyncLock& l) { return l.renew("orders", 60s, "e1"); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(*lock_.acquire("orders", 60s, "e1"));
    const std::string held = read_file(lock_file());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int lowest_free = ::open("/dev/null", O_RDONLY);
      ::close(lowest_free);
      struct rlimit limit;
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(lowest_free);
      if (lowest_free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      auto got = calls[i](lock_);
      const bool says_so =
          !got.ok() && got.error().to_string().find("Too many open files") != std::string::npos;
      ::_exit(says_so ? 0 : got.ok() ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(lock_file()));
    EXPECT_EQ(read_file(lock_file()), held);
    ASSERT_TRUE(lock_.release("orders").ok());
  }
}

// A writer killed between writing its record and linking it, or midway through a renewal,
// leaves a temporary file. Whichever write of the lock directory comes first in a process sweeps
// both kinds by the file layer's rule: gone when the writer no longer runs and the file is old;
// a running writer's file, or a young one, stays.
TEST(LocalSyncLockSweepTest, EveryWriteOfTheDirectorySweepsStaleTemporaries) {
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(::getppid());
  const auto old = base::kStaleTemporaryAge + 1min;
  const std::string held = R"({"execution_id":"e1","acquired_at_epoch_secs":1700000000,)"
                           R"("ttl_secs":60})";
  struct Case {
    const char* what;
    std::function<bool(LocalSyncLock&)> write;
    bool lock_remains;
  };
  const Case cases[] = {
      {"acquire", [](LocalSyncLock& l) { return *l.acquire("other", 60s, "e2"); }, true},
      {"release", [](LocalSyncLock& l) { return l.release("orders").ok(); }, false},
      {"release by its holder", [](LocalSyncLock& l) { return *l.release_if_held("orders", "e1"); },
       false},
      {"renew", [](LocalSyncLock& l) { return *l.renew("orders", 60s, "e1"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory: the first write there in this process sweeps it.
    TempDir dir;
    const fs::path locks = dir / "locks";
    write_file(locks / "orders.lock", held);
    testing::write_aged(locks / (".acquire-" + dead + "-0.tmp"), old);
    testing::write_aged(locks / (".vrel-tmp-" + dead + "-3"), old);
    testing::write_aged(locks / (".acquire-" + dead + "-1.tmp"), 5s);
    testing::write_aged(locks / (".acquire-" + live + "-2.tmp"), old);
    ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
    LocalSyncLock lock(locks, clock);
    ASSERT_TRUE(c.write(lock));
    std::vector<std::string> expected = {".acquire-" + dead + "-1.tmp",
                                         ".acquire-" + live + "-2.tmp"};
    if (c.lock_remains) expected.push_back("orders.lock");
    if (std::string_view(c.what) == "acquire") expected.push_back("other.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::entry_names(locks), expected);
  }
}

// The lock directory is on one sweep schedule in the process, the lock's: the first operations
// there list it once, however many records they write through the file layer.
TEST(LocalSyncLockSweepTest, TheFirstOperationsListTheDirectoryOnce) {
  TempDir dir;
  const fs::path locks = dir / "locks";
  fs::create_directories(locks);
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // Closes too: two opens in a row with nothing between would be merged into one event.
  ASSERT_GE(::inotify_add_watch(watch.get(), locks.c_str(), IN_OPEN | IN_CLOSE), 0);
  ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  LocalSyncLock lock(locks, clock);
  ASSERT_TRUE(*lock.acquire("orders", 60s, "e1"));
  ASSERT_TRUE(*lock.renew("orders", 60s, "e1"));
  ASSERT_TRUE(*lock.release_if_held("orders", "e1"));

  // An open of the directory itself (a listing) comes without a name; the files in it have one.
  std::size_t listings = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(watch.get(), buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) != 0 && event->len == 0) {
        ++listings;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  EXPECT_EQ(listings, 1u);
}

// After the first operation, the directory is listed only once a sweep interval has passed on
// the lock's clock, never with every operation: a leftover that appears later stays until then,
// so an operation costs the same however many locks are held.
TEST(LocalSyncLockSweepTest, LaterLeftoversWaitForTheNextSweep) {
  TempDir dir;
  const fs::path locks = dir / "locks";
  ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  LocalSyncLock lock(locks, clock);
  ASSERT_TRUE(*lock.acquire("orders", 60s, "e1"));  // the first operation sweeps
  const std::string leftover = ".vrel-tmp-" + std::to_string(testing::dead_pid()) + "-7";
  testing::write_aged(locks / leftover, base::kStaleTemporaryAge + 1min);
  auto acquire_and_release = [&] {
    ASSERT_TRUE(lock.release("orders").ok());
    ASSERT_TRUE(*lock.acquire("orders", 60s, "e2"));
    ASSERT_TRUE(*lock.renew("orders", 60s, "e2"));
    ASSERT_TRUE(*lock.release_if_held("orders", "e2"));
  };
  acquire_and_release();
  clock.advance(LocalSyncLock::kSweepInterval - 1s);
  acquire_and_release();
  EXPECT_EQ(testing::entry_names(locks), std::vector<std::string>{leftover});
  clock.advance(1s);
  ASSERT_TRUE(lock.release("orders").ok());  // due now: this operation sweeps
  EXPECT_EQ(testing::entry_names(locks), std::vector<std::string>{});
}

// The schedule is the process's, not the lock object's: a new lock over a directory that another
// object swept lately lists nothing, as each execute_sync_proposal builds a lock of its own.
TEST(LocalSyncLockSweepTest, ANewLockOverADirectorySweptLatelyDoesNotSweepAgain) {
  TempDir dir;
  const fs::path locks = dir / "locks";
  ManualClock clock{ManualClock::WallTime{std::chrono::seconds(kStart)}};
  ASSERT_TRUE(*LocalSyncLock(locks, clock).acquire("orders", 60s, "e1"));  // the first sweeps
  const std::string leftover = ".vrel-tmp-" + std::to_string(testing::dead_pid()) + "-7";
  testing::write_aged(locks / leftover, base::kStaleTemporaryAge + 1min);
  ASSERT_TRUE(LocalSyncLock(locks, clock).release("orders").ok());
  EXPECT_EQ(testing::entry_names(locks), std::vector<std::string>{leftover});
  clock.advance(LocalSyncLock::kSweepInterval);
  ASSERT_TRUE(LocalSyncLock(locks, clock).release("orders").ok());  // due now
  EXPECT_EQ(testing::entry_names(locks), std::vector<std::string>{});
}

TEST_F(LocalSyncLockTest, ReleaseAndNameChecks) {
  ASSERT_TRUE(lock_.release("orders").ok());  // nothing to release
  EXPECT_FALSE(fs::exists(dir_ / "locks"));   // and the directory is not made

  ASSERT_TRUE(*lock_.acquire("orders", 60s, "e1"));
  ASSERT_TRUE(lock_.release("orders").ok());  // by anyone, not only the holder
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(*lock_.acquire("orders", 60s, "e2"));

  auto bad = lock_.acquire("..", 60s, "e1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid filename: ..");
  EXPECT_EQ(lock_.release("..").error().to_string(), "invalid filename: ..");

  LocalSyncLock blocked(dir_ / "file" / "locks");
  write_file(dir_ / "file", "a file where the directory belongs");
  EXPECT_EQ(blocked.acquire("orders", 60s, "e1").error().kind, StorageError::Kind::kIo);
}

TEST_F(LocalSyncLockTest, HolderCheckedReleaseLeavesAnotherHoldersLock) {
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));  // no directory, no lock: nothing to do
  EXPECT_FALSE(fs::exists(dir_ / "locks"));

  ASSERT_TRUE(*lock_.acquire("orders", 60s, "e1"));
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(*lock_.release_if_held("orders", "e1"));  // already gone

  // e1 outlived its TTL and e2 took the lock over: e1's release must not free it.
  ASSERT_TRUE(*lock_.acquire("orders", 1s, "e1"));
  clock_.advance(2s);
  ASSERT_TRUE(*lock_.acquire("orders", 60s, "e2"));
  EXPECT_FALSE(*lock_.release_if_held("orders", "e1"));
  EXPECT_EQ(read_lock_info(read_file(lock_file()))->execution_id, "e2");

  write_file(lock_file(), "not a record");  // nobody's for sure: left alone
  EXPECT_FALSE(*lock_.release_if_held("orders", "e2"));
  EXPECT_EQ(read_file(lock_file()), "not a record");

  fs::remove(lock_file());
  fs::create_directories(lock_file());  // unreadable
  EXPECT_EQ(lock_.release_if_held("orders", "e2").error().kind, StorageError::Kind::kIo);
  EXPECT_EQ(lock_.release_if_held("..", "e2").error().to_string(), "invalid filename: ..");
}

// A holder renews its own record in the same form, with a fresh acquisition time; the renewal
// keeps another acquirer out past the original expiry and never touches another holder's lock.
TEST_F(LocalSyncLockTest, RenewalRewritesOnlyTheHoldersOwnRecord) {
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e1"));  // no directory, no lock
  EXPECT_FALSE(fs::exists(dir_ / "locks"));

  ASSERT_TRUE(*lock_.acquire("orders", 3s, "e1"));
  clock_.advance(2s);
  EXPECT_TRUE(*lock_.renew("orders", 3s, "e1"));
  EXPECT_EQ(read_file(lock_file()),
            "{\n"
            "  \"execution_id\": \"e1\",\n"
            "  \"acquired_at_epoch_secs\": 1700000002,\n"
            "  \"ttl_secs\": 3\n"
            "}");
  clock_.advance(2s);  // past the first acquisition's expiry, within the renewed one
  EXPECT_FALSE(*lock_.acquire("orders", 60s, "e2"));

  // e1 stopped renewing and e2 took the lock over: e1's late renewal must not revive its own.
  clock_.advance(2s);
  ASSERT_TRUE(*lock_.acquire("orders", 60s, "e2"));
  const std::string taken = read_file(lock_file());
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e1"));
  EXPECT_EQ(read_file(lock_file()), taken);

  write_file(lock_file(), "not a record");
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e2"));
  EXPECT_EQ(read_file(lock_file()), "not a record");
  fs::remove(lock_file());
  EXPECT_FALSE(*lock_.renew("orders", 3s, "e2"));
  EXPECT_FALSE(fs::exists(lock_file()));

  fs::create_directories(lock_file());  // unreadable
  EXPECT_EQ(lock_.renew("orders", 3s, "e2").error().kind, StorageError::Kind::kIo);
  EXPECT_EQ(lock_.renew("..", 3s, "e2").error().to_string(), "invalid filename: ..");
}

// Many acquirers find the same stale record at once; exactly one may win each round.
TEST_F(LocalSyncLockTest, TakeoverRaceAmongThreadsHasOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  LocalSyncLock lock(dir_ / "locks");  // real clock
  for (int round = 0; round < kRounds; ++round) {
    write_file(lock_file(), round % 2 ? "{}"
                                      : R"({"execution_id":"old","acquired_at_epoch_secs":1,)"
                                        R"("ttl_secs":0})");
    std::atomic<int> winners{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto got = lock.acquire("orders", 3600s, "t" + std::to_string(t));
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        if (*got) ++winners;
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

// Threads take and release one lock repeatedly; no two ever hold it together.
TEST_F(LocalSyncLockTest, HammeringNeverGivesTwoHolders) {
  constexpr int kThreads = 6;
  constexpr int kAcquisitionsEach = 40;
  LocalSyncLock lock(dir_ / "locks");
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int held = 0; held < kAcquisitionsEach;) {
        auto got = lock.acquire("orders", 3600s, "t" + std::to_string(t));
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        if (!*got) {
          std::this_thread::yield();
          continue;
        }
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ASSERT_TRUE(lock.release("orders").ok());
        ++held;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
}

// The same race between processes: each child reports through its exit status.
TEST_F(LocalSyncLockTest, TakeoverRaceAmongProcessesHasOneWinner) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    write_file(lock_file(), "{}");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // returns at EOF, when the parent closes its end
        LocalSyncLock lock(dir_ / "locks");
        auto got = lock.acquire("orders", 3600s, "p" + std::to_string(c));
        ::_exit(!got.ok() ? 2 : (*got ? 1 : 0));
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2);
      winners += WEXITSTATUS(status);
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

// The holder of an expired record renews or releases it while others take it over. Whatever the
// order, no two parties hold the lock, and the record names the one whose call said it holds.
TEST_F(LocalSyncLockTest, TakeoverRacingTheHoldersRenewalOrReleaseNeverGivesTwoHolders) {
  constexpr int kTakers = 6;
  constexpr int kRounds = 60;
  LocalSyncLock lock(dir_ / "locks");  // real clock
  for (const bool renewing : {true, false}) {
    SCOPED_TRACE(renewing ? "renewal" : "release");
    for (int round = 0; round < kRounds; ++round) {
      write_file(lock_file(), R"({"execution_id":"old","acquired_at_epoch_secs":1,"ttl_secs":0})");
      std::barrier start(kTakers + 1);
      std::vector<int> took(kTakers, 0);
      bool kept = false;
      std::vector<std::thread> threads;
      for (int t = 0; t < kTakers; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          auto got = lock.acquire("orders", 3600s, "t" + std::to_string(t));
          took[t] = got.ok() && *got ? 1 : 0;
        });
      }
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (renewing) {
          auto renewed = lock.renew("orders", 3600s, "old");
          kept = renewed.ok() && *renewed;
        } else {
          (void)lock.release_if_held("orders", "old");
        }
      });
      for (auto& thread : threads) thread.join();
      const int winners = std::count(took.begin(), took.end(), 1);
      ASSERT_LE(winners + (kept ? 1 : 0), 1) << "round " << round;
      if (winners == 1 || kept) {
        const std::string holder =
            kept ? "old"
                 : "t" + std::to_string(std::find(took.begin(), took.end(), 1) - took.begin());
        ASSERT_EQ(read_lock_info(read_file(lock_file()))->execution_id, holder)
            << "round " << round;
      }
    }
  }
}

// A peer process that stopped (SIGSTOP) while it held the flock of one lock file, as it does while
// it changes that lock, and the flock of the lock directory. Killed and reaped when it goes.
class StoppedPeer {
 public:
  StoppedPeer(const fs::path& dir, const fs::path& lock_file) {
    const std::string dir_text = dir.string();
    const std::string file_text = lock_file.string();
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int dir_fd = ::open(dir_text.c_str(), O_RDONLY | O_DIRECTORY);
      const int file_fd = ::open(file_text.c_str(), O_RDONLY);
      if (dir_fd < 0 || file_fd < 0 || ::flock(dir_fd, LOCK_EX) != 0 ||
          ::flock(file_fd, LOCK_EX) != 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      ::raise(SIGSTOP);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  StoppedPeer(const StoppedPeer&) = delete;
  StoppedPeer& operator=(const StoppedPeer&) = delete;
  ~StoppedPeer() { kill(); }

  bool ready() const { return ready_; }
  // Its flocks go with it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs `call` on a thread of its own and gives its result, failing the test when it took longer
// than a bound far above the second a call waits at most, even on a loaded machine, and far below
// a wait for the peer (tens of seconds, or for ever); past the watchdog the peer is killed,
// which frees the call.
template <class Call>
auto finishes(StoppedPeer& peer, Call call) {
  constexpr auto kBound = 10s;
  std::optional<decltype(call())> result;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread thread([&] {
    result.emplace(call());
    done = true;
  });
  const bool ended = vrel::testing::eventually([&] { return done.load(); });
  const auto took = std::chrono::steady_clock::now() - start;
  if (!ended) peer.kill();
  thread.join();
  EXPECT_TRUE(ended && took < kBound)
      << "the call waited for the stopped peer: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return std::move(*result);
}

// A stopped holder of one lock's flock delays that lock alone: every operation on another lock of
// the directory goes on, and those on its own lock end within their bound (at most about a second
// without one), an acquire as if the lock were held, the others with an error.
TEST_F(LocalSyncLockTest, AStoppedPeerHoldsUpOnlyTheLockItWasChanging) {
  write_file(lock_file("stuck"), R"({"execution_id":"old","acquired_at_epoch_secs":1,)"
                                 R"("ttl_secs":0})");
  StoppedPeer peer(dir_ / "locks", lock_file("stuck"));
  ASSERT_TRUE(peer.ready());

  EXPECT_TRUE(*finishes(peer, [&] { return lock_.acquire("orders", 60s, "e1"); }));
  EXPECT_TRUE(*finishes(peer, [&] { return lock_.renew("orders", 60s, "e1"); }));
  EXPECT_TRUE(*finishes(peer, [&] { return lock_.release_if_held("orders", "e1"); }));
  ASSERT_TRUE(*finishes(peer, [&] { return lock_.acquire("orders", 60s, "e2"); }));
  EXPECT_TRUE(finishes(peer, [&] { return lock_.release("orders"); }).ok());

  const std::string busy = "I/O error: " + lock_file("stuck").string() +
                           ": another party is changing this lock and has not finished";
  const std::string stopped = "I/O error: " + lock_file("stuck").string() +
                              ": stopped while another party was changing this lock";
  auto soon = [] { return base::Bound{{}, base::system_clock().monotonic() + 50ms}; };
  std::stop_source stop;
  stop.request_stop();
  const base::Bound stop_requested{stop.get_token(), std::nullopt};
  EXPECT_FALSE(*finishes(peer, [&] { return lock_.acquire("stuck", 60s, "e1"); }));
  EXPECT_FALSE(*finishes(peer, [&] { return lock_.acquire("stuck", 60s, "e1", soon()); }));
  EXPECT_FALSE(*finishes(peer, [&] { return lock_.acquire("stuck", 60s, "e1", stop_requested); }));
  // Only an end that the stop caused is marked as the stop's.
  auto error_of = [&](auto call) { return finishes(peer, call).error(); };
  const struct {
    const char* name;
    StorageError error;
    std::string text;
    bool by_stop;
  } failures[] = {
      {"release by its deadline", error_of([&] { return lock_.release("stuck", soon()); }), busy,
       false},
      {"release at its stop", error_of([&] { return lock_.release("stuck", stop_requested); }),
       stopped, true},
      {"holder's release by its deadline",
       error_of([&] { return lock_.release_if_held("stuck", "old", soon()); }), busy, false},
      {"holder's release at its stop",
       error_of([&] { return lock_.release_if_held("stuck", "old", stop_requested); }), stopped,
       true},
      {"renewal within the cap", error_of([&] { return lock_.renew("stuck", 60s, "old"); }), busy,
       false},
      {"renewal at its stop",
       error_of([&] { return lock_.renew("stuck", 60s, "old", stop_requested); }),
       "I/O error: renewal cancelled", true},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    EXPECT_EQ(failure.error.to_string(), failure.text);
    EXPECT_EQ(failure.error.by_stop(), failure.by_stop);
  }

  peer.kill();
  EXPECT_TRUE(*lock_.acquire("stuck", 60s, "e1"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage
