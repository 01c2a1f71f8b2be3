// Serve's Ctrl-C watch: a SIGINT is remembered until the wait, is held back from a thread that
// blocks it and then still lands on the watch, one watch at a time, and the handler that was
// there before comes back.
#include "runtime/serve/ctrl_c.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace vrel::runtime::serve {
namespace {

std::atomic<int> g_stray{0};
extern "C" void count_stray(int) { g_stray.fetch_add(1); }

class CtrlCWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction counting {};
    counting.sa_handler = count_stray;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &counting, &previous_), 0);
    g_stray = 0;
  }
  void TearDown() override { sigaction(SIGINT, &previous_, nullptr); }

  static void (*current_handler())(int) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction previous_ {};
};

TEST_F(CtrlCWatchTest, ARememberedCtrlCEndsTheWaitAndThePreviousHandlerComesBack) {
  {
    CtrlCWatch watch;
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.interrupted());
    // Aimed at this thread, so it lands on the watch's handler at once.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
    EXPECT_TRUE(watch.interrupted());
    watch.wait();
  }
  EXPECT_EQ(current_handler(), count_stray);
  EXPECT_EQ(g_stray, 0);
  // A new watch starts without the old Ctrl-C.
  CtrlCWatch again;
  EXPECT_TRUE(again.watching());
  EXPECT_FALSE(again.interrupted());
}

TEST_F(CtrlCWatchTest, ABlockedCtrlCLandsOnTheWatchWhenTheBlockEnds) {
  {
    CtrlCWatch watch;
    {
      SigintBlock blocked;
      ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
      EXPECT_FALSE(watch.interrupted());
      // Lifted, the held signal is delivered; blocked again afterwards.
      blocked.lifted([&] { EXPECT_TRUE(watch.interrupted()); });
      ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
    }
    // The second one was held until the block ended, with the watch still in place.
    EXPECT_TRUE(watch.interrupted());
  }
  EXPECT_EQ(g_stray, 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

TEST_F(CtrlCWatchTest, ASecondWatchCannotWatchAndCountsAsInterrupted) {
  CtrlCWatch first;
  {
    CtrlCWatch second;
    EXPECT_FALSE(second.watching());
    EXPECT_TRUE(second.interrupted());
    second.wait();
  }
  // The second one left the first one's handler alone.
  EXPECT_TRUE(first.watching());
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  EXPECT_TRUE(first.interrupted());
  EXPECT_EQ(g_stray, 0);
}

}  // namespace
}  // namespace vrel::runtime::serve
