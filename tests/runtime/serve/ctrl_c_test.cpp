// Serve's watch of Ctrl-C and SIGTERM, each signal alike: a signal is remembered until the wait,
// is held back from a thread that blocks it and then still lands on the watch, one watch at a
// time, and the handlers that were there before come back.
#include "runtime/serve/ctrl_c.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>

namespace vrel::runtime::serve {
namespace {

std::atomic<int> g_stray{0};
extern "C" void count_stray(int) { g_stray.fetch_add(1); }

// Run once with SIGINT and once with SIGTERM. Both get a counting handler first, so a signal that
// misses the watch is counted instead of ending the test program.
class CtrlCWatchTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    struct sigaction counting {};
    counting.sa_handler = count_stray;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &counting, &previous_int_), 0);
    ASSERT_EQ(sigaction(SIGTERM, &counting, &previous_term_), 0);
    g_stray = 0;
  }
  void TearDown() override {
    sigaction(SIGTERM, &previous_term_, nullptr);
    sigaction(SIGINT, &previous_int_, nullptr);
  }

  static void (*current_handler(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
  }

  int signal() const { return GetParam(); }

  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

INSTANTIATE_TEST_SUITE_P(Signals, CtrlCWatchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_P(CtrlCWatchTest, ARememberedSignalEndsTheWaitAndThePreviousHandlerComesBack) {
  {
    CtrlCWatch watch;
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.interrupted());
    EXPECT_EQ(watch.signal_number(), 0);
    // Aimed at this thread, so it lands on the watch's handler at once.
    ASSERT_EQ(pthread_kill(pthread_self(), signal()), 0);
    EXPECT_TRUE(watch.interrupted());
    EXPECT_EQ(watch.signal_number(), signal());
    watch.wait();
  }
  EXPECT_EQ(current_handler(SIGINT), count_stray);
  EXPECT_EQ(current_handler(SIGTERM), count_stray);
  EXPECT_EQ(g_stray, 0);
  // A new watch starts without the old signal.
  CtrlCWatch again;
  EXPECT_TRUE(again.watching());
  EXPECT_FALSE(again.interrupted());
  EXPECT_EQ(again.signal_number(), 0);
}

TEST_P(CtrlCWatchTest, ABlockedSignalLandsOnTheWatchWhenTheBlockEnds) {
  {
    CtrlCWatch watch;
    {
      SigintBlock blocked;
      ASSERT_EQ(pthread_kill(pthread_self(), signal()), 0);
      EXPECT_FALSE(watch.interrupted());
      // Lifted, the held signal is delivered; blocked again afterwards.
      blocked.lifted([&] { EXPECT_TRUE(watch.interrupted()); });
      ASSERT_EQ(pthread_kill(pthread_self(), signal()), 0);
    }
    // The second one was held until the block ended, with the watch still in place.
    EXPECT_TRUE(watch.interrupted());
  }
  EXPECT_EQ(g_stray, 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST_P(CtrlCWatchTest, ASecondWatchCannotWatchAndCountsAsInterrupted) {
  CtrlCWatch first;
  {
    CtrlCWatch second;
    EXPECT_FALSE(second.watching());
    EXPECT_TRUE(second.interrupted());
    second.wait();
  }
  // The second one left the first one's handlers alone.
  EXPECT_TRUE(first.watching());
  ASSERT_EQ(pthread_kill(pthread_self(), signal()), 0);
  EXPECT_TRUE(first.interrupted());
  EXPECT_EQ(g_stray, 0);
}

}  // namespace
}  // namespace vrel::runtime::serve
