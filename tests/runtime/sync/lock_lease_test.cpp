// A sync never runs past the lease of its lock: a holder paused beyond its TTL finds its step
// ended and fails with the lock lost (whichever kind of watcher ends it), and so does one whose
// lock is taken over mid-step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "runtime/storage/held_lock.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/lock_renewal.h"
#include "runtime/sync/core.h"
#include "support/eventually.h"
#include "support/granting_lock.h"
#include "support/temp_dir.h"
#include "support/watch_mode.h"

namespace vrel::runtime::sync {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vrel::testing::eventually;
using vrel::testing::process_ended;

constexpr std::string_view kLost = "I/O error: sync lock of 'orders' was lost while the sync ran";

// A run step that leaves its pid and a grandchild's, then waits for the grandchild.
kind::SyncSpec long_sync() {
  kind::SyncSpec spec;
  spec.run.args = {"sh", "-c", "echo $$ > step.pid; sleep 300 & echo $! > grandchild.pid; wait"};
  return spec;
}

std::string outcome_of(const base::Result<SyncExecutionResult, SyncError>& done) {
  if (done.ok()) return done->success ? "success" : "failure";
  return done.error().to_string();
}

// The paused holder cannot act: its step's watcher alone ends the step at the lease's deadline.
class PausedHolderTest : public base::process::InEachWatchMode {};

TEST_P(PausedHolderTest, AHolderPausedBeyondItsTtlHasItsStepEndedAndFails) {
  // A loaded machine may let a short lease run out before the step has started: that run proves
  // nothing and is made again with a longer lease.
  for (const std::chrono::seconds ttl : {1s, 4s, 16s}) {
    SCOPED_TRACE(ttl.count());
    for (const char* file : {"step.pid", "grandchild.pid", "outcome"}) fs::remove(file);
    fs::remove_all("locks");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // A renewer of its own: the process-wide one's thread does not exist in a forked copy.
      storage::LockRenewer renewer;
      auto lock = std::make_shared<storage::LocalSyncLock>(fs::current_path() / "locks");
      const auto requested = base::process::BootClock::now();
      std::string outcome = "not acquired";
      if (auto got = lock->acquire("orders", ttl, "holder"); got.ok() && *got) {
        storage::HeldLock held(lock, "orders", "holder", ttl, "test::target", requested, &renewer);
        command::StepOptions options;
        options.lease = held.lease();
        outcome = outcome_of(execute_sync_core("orders", long_sync(), std::nullopt,
                                               duration::Duration::from_secs(3600), options));
      }
      std::ofstream("outcome") << outcome;
      ::_exit(0);
    }
    auto step_started = [] {
      return vrel::testing::read_file_if_present("step.pid").ends_with("\n") &&
             vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n");
    };
    const bool settled = eventually([&] { return step_started() || fs::exists("outcome"); });
    const bool started = step_started();
    ::kill(caller, SIGSTOP);
    bool ended = false;
    pid_t step = -1, grandchild = -1;
    if (started) {
      step = std::stoi(vrel::testing::read_file_if_present("step.pid"));
      grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
      // Ended while the caller is still stopped: the watcher held the deadline.
      ended = eventually([&] { return process_ended(step) && process_ended(grandchild); });
    }
    ::kill(caller, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(settled);
    if (!started) {
      EXPECT_EQ(vrel::testing::read_file_if_present("outcome"), kLost);
      continue;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(vrel::testing::read_file_if_present("outcome"), kLost);
    for (const pid_t pid : {step, grandchild}) {
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
    return;
  }
  FAIL() << "the lease ran out before the step started, even at 16 seconds";
}

INSTANTIATE_TEST_SUITE_P(Watchers, PausedHolderTest, base::process::kWatchModes,
                         base::process::watch_mode_name);

// Grants the acquire, then finds the lock taken over at the first renewal.
class TakenOverLock : public testing::GrantingLock {
 public:
  storage::StorageResult<bool> do_release_if_held(std::string_view, std::string_view,
                                                  const base::Bound&) override {
    return false;
  }
  storage::StorageResult<bool> do_renew(std::string_view, std::chrono::nanoseconds,
                                        std::string_view, const base::Bound&) override {
    return false;
  }
};

TEST(LockLeaseTest, ALockTakenOverDuringAStepEndsItAndFailsTheSync) {
  fs::remove("step.pid");
  fs::remove("grandchild.pid");
  base::ManualClock clock;
  storage::LockRenewer renewer(clock);
  storage::HeldLock held(std::make_shared<TakenOverLock>(), "orders", "holder", 600s,
                         "test::target", std::nullopt, &renewer);
  command::StepOptions options;
  options.lease = held.lease();
  std::jthread renewal([&] {
    // Once the step runs, its lock's renewal falls due and finds the lock taken over.
    if (eventually(
            [] { return vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n"); })) {
      clock.advance(200s);
    }
  });
  auto done = execute_sync_core("orders", long_sync(), std::nullopt,
                                duration::Duration::from_secs(3600), options);
  renewal.join();
  EXPECT_EQ(outcome_of(done), kLost);
  const pid_t grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);

  // Nothing starts under a lost lease.
  fs::remove("step.pid");
  EXPECT_EQ(outcome_of(execute_sync_core("orders", long_sync(), std::nullopt,
                                         duration::Duration::from_secs(3600), options)),
            kLost);
  EXPECT_FALSE(fs::exists("step.pid"));
}

// The record of a run whose lease was lost mid-step keeps the killed step, as ended by a signal
// with what it printed, for a caller that logs failed runs; the run still fails with the lock
// lost.
TEST(LockLeaseTest, ARunWhoseLeaseWasLostKeepsItsKilledStage) {
  fs::remove("grandchild.pid");
  base::ManualClock clock;
  storage::LockRenewer renewer(clock);
  storage::HeldLock held(std::make_shared<TakenOverLock>(), "orders", "holder", 600s,
                         "test::target", std::nullopt, &renewer);
  command::StepOptions options;
  options.lease = held.lease();
  options.clock = &clock;
  kind::SyncSpec spec = long_sync();
  spec.pre.emplace();
  spec.pre->args = {"sh", "-c", "echo prepared"};
  spec.run.args = {"sh", "-c", "echo started; " + spec.run.args.back()};
  std::jthread renewal([&] {
    if (eventually(
            [] { return vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n"); })) {
      clock.advance(200s);
    }
  });
  auto record =
      run_sync_stages("orders", spec, std::nullopt, duration::Duration::from_secs(3600), options);
  renewal.join();
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->to_string(), kLost);
  EXPECT_FALSE(record.result.success);
  ASSERT_EQ(record.result.stages.size(), 2u);
  EXPECT_EQ(record.result.stages[0].exit_code, 0);
  EXPECT_EQ(record.result.stages[0].stdout_text, "prepared\n");
  EXPECT_EQ(record.result.stages[1].stage, result::Stage::kRun);
  EXPECT_EQ(record.result.stages[1].exit_code, -1);
  EXPECT_EQ(record.result.stages[1].stdout_text, "started\n");
  EXPECT_EQ(record.result.stages[1].finished_at, "2023-11-14T22:16:40+00:00");
  const pid_t grandchild = std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
  if (!process_ended(grandchild)) ::kill(grandchild, SIGKILL);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::sync
