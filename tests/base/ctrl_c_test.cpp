// The watch of Ctrl-C, SIGTERM and SIGHUP, each signal alike: a signal is remembered until the
// wait, is held back from a thread that blocks it and then still lands on the watch, one watch at
// a time, and the handlers that were there before come back; a hangup that the process ignores
// stays ignored, while an ignored SIGINT or SIGTERM is taken. A call's watch of Ctrl-C alone leaves
// SIGTERM alone, and each signal it takes is seen once. serve's stop on a signal stops at the
// first and puts mask and handlers back.
#include "base/ctrl_c.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

std::atomic<int> g_stray{0};
extern "C" void count_stray(int) { g_stray.fetch_add(1); }

// The signals get a counting handler first, so a signal that misses the watch is counted instead
// of ending the test program.
class CtrlCWatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction counting {};
    counting.sa_handler = count_stray;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &counting, &previous_int_), 0);
    ASSERT_EQ(sigaction(SIGTERM, &counting, &previous_term_), 0);
    ASSERT_EQ(sigaction(SIGHUP, &counting, &previous_hup_), 0);
    g_stray = 0;
  }
  void TearDown() override {
    sigaction(SIGHUP, &previous_hup_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    sigaction(SIGINT, &previous_int_, nullptr);
  }

  // Has the process ignore `signal`, as nohup or a non-interactive shell leaves it.
  static bool ignore(int signal) {
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    return sigaction(signal, &ignoring, nullptr) == 0;
  }

  static void (*current_handler(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
};

// Run once with each signal.
class CtrlCWatchTest : public CtrlCWatchFixture, public ::testing::WithParamInterface<int> {
 protected:
  int signal() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Signals, CtrlCWatchTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT    ? "SIGINT"
                                              : info.param == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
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
  EXPECT_EQ(current_handler(SIGHUP), count_stray);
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
  EXPECT_FALSE(sigismember(&mask, SIGHUP));
}

// Started under nohup, the process means to outlive its terminal: the hangup passes unnoticed.
TEST_F(CtrlCWatchFixture, AnIgnoredHangupStaysIgnored) {
  ASSERT_TRUE(ignore(SIGHUP));
  {
    CtrlCWatch watch;
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(current_handler(SIGHUP), SIG_IGN);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
    EXPECT_FALSE(watch.interrupted());
  }
  EXPECT_EQ(current_handler(SIGHUP), SIG_IGN);
  EXPECT_EQ(g_stray, 0);
}

// A background job of a non-interactive shell starts with SIGINT ignored, and serve must still stop
// at it; an ignored hangup is meant to pass unnoticed. Each is ignored again afterwards.
TEST_P(CtrlCWatchTest, AnIgnoredSignalIsTakenUnlessItIsTheHangup) {
  ASSERT_TRUE(ignore(signal()));
  const bool taken = signal() != SIGHUP;
  {
    CtrlCWatch watch;
    ASSERT_TRUE(watch.watching());
    EXPECT_EQ(current_handler(signal()) != SIG_IGN, taken);
    ASSERT_EQ(pthread_kill(pthread_self(), signal()), 0);
    EXPECT_EQ(watch.interrupted(), taken);
  }
  EXPECT_EQ(current_handler(signal()), SIG_IGN);
  EXPECT_EQ(g_stray, 0);
}

// The signal goes to the process, as kill(1) and a terminal send it, while every thread blocks it:
// the stop's own thread takes it from the process's queue. A second signal is held back and
// swallowed when the stop goes.
TEST_P(CtrlCWatchTest, StopOnSignalStopsAtTheFirstSignalAndPutsBackMaskAndHandlers) {
  {
    StopOnSignal signals;
    ASSERT_TRUE(signals.watching());
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGINT));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_TRUE(sigismember(&mask, SIGHUP));
    EXPECT_FALSE(signals.token().stop_requested());
    EXPECT_EQ(signals.signal_number(), 0);
    ASSERT_EQ(kill(getpid(), signal()), 0);
    signals.wait();
    EXPECT_TRUE(signals.token().stop_requested());
    EXPECT_EQ(signals.signal_number(), signal());
    ASSERT_EQ(kill(getpid(), signal()), 0);
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, signal()));
  EXPECT_EQ(current_handler(SIGINT), count_stray);
  EXPECT_EQ(current_handler(SIGTERM), count_stray);
  EXPECT_EQ(current_handler(SIGHUP), count_stray);
  EXPECT_EQ(g_stray, 0);
}

// Under nohup serve outlives its terminal: a hangup sent to the process before a Ctrl-C neither
// stops the run nor is taken for the signal that did.
TEST_F(CtrlCWatchFixture, StopOnSignalLeavesAnIgnoredHangupIgnored) {
  ASSERT_TRUE(ignore(SIGHUP));
  {
    StopOnSignal signals;
    ASSERT_TRUE(signals.watching());
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    signals.wait();
    EXPECT_EQ(signals.signal_number(), SIGINT);
  }
  EXPECT_EQ(current_handler(SIGHUP), SIG_IGN);
  EXPECT_EQ(g_stray, 0);
}

// Nothing could end the run later: its wait stops it at once, and nothing before (a compile
// that runs under the token must not end for want of a watch).
TEST_F(CtrlCWatchFixture, StopOnSignalWithoutAWatchStopsOnlyAtItsWaitAndDoesNotWait) {
  CtrlCWatch taken;
  StopOnSignal signals;
  EXPECT_FALSE(signals.watching());
  EXPECT_FALSE(signals.token().stop_requested());
  signals.wait();
  EXPECT_TRUE(signals.token().stop_requested());
  EXPECT_EQ(signals.signal_number(), 0);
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

TEST_F(CtrlCWatchFixture, AWatchOfCtrlCAloneTakesEachSignalOnceAndLeavesSigtermAlone) {
  CtrlCWatch watch(CtrlCWatch::Signals::kInterrupt);
  ASSERT_TRUE(watch.watching());
  EXPECT_EQ(current_handler(SIGTERM), count_stray);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  EXPECT_EQ(g_stray, 1);
  EXPECT_FALSE(watch.take());

  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  pollfd ready{watch.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 0), 1);
  EXPECT_TRUE(watch.take());
  // Taken: neither the flag nor the descriptor tells of it again, and the next one is seen.
  EXPECT_FALSE(watch.take());
  EXPECT_EQ(poll(&ready, 1, 0), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  EXPECT_TRUE(watch.take());
  EXPECT_EQ(g_stray, 1);
}

// finish() puts the handler back before it reads whether a signal came, so every signal is
// either in its answer or reaches the handler put back; none falls between the two.
TEST_F(CtrlCWatchFixture, FinishPutsTheHandlerBackAndTellsOfTheSignalsBefore) {
  CtrlCWatch watch(CtrlCWatch::Signals::kInterrupt);
  ASSERT_TRUE(watch.watching());
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  EXPECT_TRUE(watch.finish());
  EXPECT_FALSE(watch.watching());
  EXPECT_EQ(current_handler(SIGINT), count_stray);
  EXPECT_EQ(g_stray, 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGINT), 0);
  EXPECT_EQ(g_stray, 1);
  // Ended: another watch may start, without the signal already told of.
  CtrlCWatch next(CtrlCWatch::Signals::kInterrupt);
  EXPECT_TRUE(next.watching());
  EXPECT_FALSE(next.finish());
}

TEST_F(CtrlCWatchFixture, AHandlerInstalledDuringTheWatchStaysInstalled) {
  {
    CtrlCWatch watch(CtrlCWatch::Signals::kInterrupt);
    ASSERT_TRUE(ignore(SIGINT));
  }
  EXPECT_EQ(current_handler(SIGINT), SIG_IGN);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
