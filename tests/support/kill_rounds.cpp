/*
 * Runs the crash rounds. Each forks a child that loops over rewrite, then waits through a pipe for
 * its first finished rewrite. This process races it for a seeded random delay, then kills it,
 * reaps it and checks the result.
 */
#include "support/kill_rounds.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace vrel::testing {
namespace {

// The child has no business in the test framework: it reports only through its exit status.
[[noreturn]] void child_loop(int ready_fd, const std::function<bool(long)>& rewrite) {
  for (long i = 0;; ++i) {
    // Exit status 3 marks a failed rewrite, which the parent sees as a status other than death by
    // SIGKILL.
    if (!rewrite(i)) ::_exit(3);
    // The ready byte is sent only after rewrite 0 returns, so a kill never lands before one whole
    // rewrite is done.
    if (i == 0) {
      char byte = 1;
      if (::write(ready_fd, &byte, 1) != 1) ::_exit(4);
      ::close(ready_fd);
    }
  }
}

}  // namespace

void run_kill_rounds(const KillRounds& options, const std::function<bool(long)>& rewrite,
                     const std::function<void()>& check,
                     const std::function<void()>& while_running) {
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<int> delay_us(0, options.max_delay_us);
  for (int round = 0; round < options.rounds; ++round) {
    SCOPED_TRACE("kill round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      child_loop(ready[1], rewrite);
    }
    ::close(ready[1]);
    // Generous: a loaded machine may take long to schedule the child.
    pollfd wait{ready[0], POLLIN, 0};
    // poll returns 1 both when the byte arrived and when the write end closed; read tells the two
    // apart, returning 0 when the child exited without writing.
    int polled = ::poll(&wait, 1, 120'000);
    char byte = 0;
    bool started = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started) {
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(random));
      // The do-while calls while_running at least once, even for a zero delay.
      do {
        if (while_running) while_running();
      } while (std::chrono::steady_clock::now() < until);
    }
    ::kill(pid, SIGKILL);
    // Killing and reaping come before any assertion, since a failing ASSERT returns from this
    // function and would leave the child looping.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the child never finished its first rewrite (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child failed a rewrite before it was killed (status " << status << ")";
    check();
    // A fatal failure inside check returns only from check, so the round loop must stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace vrel::testing
