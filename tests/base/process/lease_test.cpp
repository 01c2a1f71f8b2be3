// A child in its own process group dies with its group when the lease it runs under runs out or
// is revoked, and runs on for as long as the lease is extended; with either kind of watcher.
#include "base/process/lease.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process/child.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tether.h"
#include "support/watch_mode.h"

namespace vrel::base::process {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vrel::testing::ChildTether;
using vrel::testing::eventually;
using vrel::testing::process_ended;

// The child leaves a grandchild in its group, then waits for it or for the tether.
Result<Child, ProcessError> start_under(const std::shared_ptr<Lease>& lease,
                                        const std::string& wait) {
  fs::remove("grandchild.pid");
  Command c;
  c.program = "sh";
  c.args = {"-c", "sleep 300 & g=$!; echo $g > grandchild.pid; " + wait};
  c.lease = lease;
  return spawn(c);
}

pid_t grandchild() {
  EXPECT_TRUE(eventually(
      [] { return vrel::testing::read_file_if_present("grandchild.pid").ends_with("\n"); }));
  return std::stoi(vrel::testing::read_file_if_present("grandchild.pid"));
}

// A watchdog far beyond any of these waits: a lease that fails to end the group fails the test.
WaitOptions watchdog() {
  WaitOptions options;
  options.bound.deadline = system_clock().monotonic() + 120s;
  return options;
}

class LeaseTest : public InEachWatchMode {};
INSTANTIATE_TEST_SUITE_P(Watchers, LeaseTest, kWatchModes, watch_mode_name);

TEST_P(LeaseTest, TheGroupEndsWhenTheLeaseRunsOutOrIsRevoked) {
  struct Case {
    const char* name;
    std::chrono::seconds ahead;
    bool revoke;
  };
  const Case cases[] = {
      {"never extended", 1s, false},
      {"revoked", 600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lease = std::make_shared<Lease>(BootClock::now() + c.ahead);
    auto child = start_under(lease, "wait");
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const pid_t left_behind = grandchild();
    if (c.revoke) lease->revoke();
    auto output = child->wait(watchdog());
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->status.to_string(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(lease->lost());
    EXPECT_TRUE(eventually([&] { return process_ended(left_behind); }));
    if (!process_ended(left_behind)) ::kill(left_behind, SIGKILL);
  }
}

TEST_P(LeaseTest, AnExtendedLeaseKeepsTheGroupUntilItsWorkEnds) {
  ChildTether tether;
  const BootTime first = BootClock::now() + 1s;
  auto lease = std::make_shared<Lease>(first);
  auto child = start_under(lease, tether.shell_loop() + "; kill $g");
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  const pid_t left_behind = grandchild();
  ASSERT_TRUE(lease->extend(BootClock::now() + 600s));
  // Past the first deadline, the group still runs.
  ASSERT_TRUE(eventually([&] { return BootClock::now() > first + 500ms; }));
  EXPECT_FALSE(lease->lost());
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_EQ(::kill(left_behind, 0), 0);

  tether.release();
  auto output = child->wait(watchdog());
  ASSERT_TRUE(output.ok()) << output.error().to_string();
  EXPECT_EQ(output->status.to_string(), "exit status: 0");
  EXPECT_TRUE(eventually([&] { return process_ended(left_behind); }));
}

TEST_P(LeaseTest, ALostLeaseIsNeverExtendedAgainAndStartsNothing) {
  auto lease = std::make_shared<Lease>(BootClock::now() - 1s);
  EXPECT_TRUE(lease->lost());
  EXPECT_FALSE(lease->extend(BootClock::now() + 600s));
  EXPECT_TRUE(lease->lost());
  auto child = start_under(lease, "wait");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().kind, ProcessErrorKind::kCancelled);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::process
