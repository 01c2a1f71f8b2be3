// Crash tests: a forked child repeats a rewrite until it is killed with SIGKILL at a random
// moment, then the test checks what a reader finds. For single-threaded test programs only
// (fork copies the calling thread alone); the child never returns into the test framework.
#pragma once

#include <functional>

namespace vrel::testing {

struct KillRounds {
  int rounds = 40;
  // Each round kills the child after a delay drawn from [0, max_delay_us] once it has finished
  // its first rewrite; the delays come from a fixed seed, so a failure repeats.
  int max_delay_us = 3000;
  unsigned seed = 13;
};

// For each round: forks a child that calls `rewrite` (which gets the number of the call,
// counting from 0) again and again, kills it, reaps it, then calls `check` in this process.
// `rewrite` returns false on a failure, which ends the child with a status that fails the test.
// Meanwhile, `while_running` (when given) is called repeatedly in this process, as a reader
// that races the rewrites. Gives up after a generous watchdog when the child never starts.
void run_kill_rounds(const KillRounds& options, const std::function<bool(long)>& rewrite,
                     const std::function<void()>& check,
                     const std::function<void()>& while_running = {});

}  // namespace vrel::testing
