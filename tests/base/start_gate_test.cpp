// The start gate under contention: many threads start work through it one after another, and a
// close() takes effect the moment it is called, ahead of every start that waits for the gate,
// and waits only for the start under way. Progress is read from counters and from the state of
// the closing thread in /proc, each wait under the watchdog of `eventually`.
#include "base/start_gate.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

using vrel::testing::eventually;

// Whether thread `tid` of this process is asleep (as in a wait for a lock).
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

TEST(StartGateTest, AClosedGateRefusesEveryStartWhileTheOneUnderWayEnds) {
  constexpr int kContenders = 16;
  // The start that holds the gate while it is closed; the ones before it make the contention.
  constexpr int kHeldStart = 64;
  StartGate gate;
  std::atomic<int> began = 0;
  std::atomic<int> began_after_close = 0;
  std::atomic<bool> closing = false;
  std::atomic<bool> holding = false;
  std::atomic<bool> probed = false;
  std::atomic<bool> held_until_probed = false;
  auto start = [&] {
    const int n = ++began;
    if (closing) ++began_after_close;
    if (n == kHeldStart) {
      holding = true;
      held_until_probed = eventually([&] { return probed.load(); });
    } else {
      // About a spawn's length: the other contenders queue for the gate meanwhile.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  std::vector<std::thread> contenders;
  for (int i = 0; i < kContenders; ++i) {
    contenders.emplace_back([&] {
      while (gate.pass(start)) {
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return holding.load(); }));

  std::atomic<pid_t> closer_id = 0;
  std::thread closer([&] {
    closer_id = ::gettid();
    closing = true;
    gate.close();
  });
  // The closer waits for the start under way...
  EXPECT_TRUE(eventually([&] { return closing && asleep(closer_id); }));
  // ...and meanwhile a start asked for is refused at once, without waiting for the gate.
  bool probe_ran = false;
  const bool probe_passed = gate.pass([&] { probe_ran = true; });
  probed = true;
  closer.join();
  for (auto& contender : contenders) contender.join();

  EXPECT_FALSE(probe_passed);
  EXPECT_FALSE(probe_ran);
  EXPECT_TRUE(held_until_probed) << "a start asked for after close() waited for the gate";
  // Not one of the starts waiting for the gate when close() was called ran after it.
  EXPECT_EQ(began_after_close, 0);
  EXPECT_EQ(began, kHeldStart);
  EXPECT_FALSE(gate.pass([] {}));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
