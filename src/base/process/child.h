// spawn, Child and run: start a program with posix_spawn and wait for it while draining its
// piped streams, under a deadline and a stop token. A Child is owned by one thread at a time.
//
// Every descriptor we create is close-on-exec from birth and the child closes all descriptors
// above 2, so children started at the same time from other threads never inherit each other's
// pipes. The child starts with an empty signal mask and default SIGPIPE, SIGINT and SIGTERM.
// No thread is started per child: one poll loop in the waiting thread drains both outputs and
// feeds the input; children given up on go to a single process-wide reaper thread. A child runs
// in a process group of its own (Command::own_process_group, the default) led by a watcher process
// (GroupWatch) for as long as we wait for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>

#include "base/bound.h"
#include "base/process/command.h"
#include "base/process/group_watch.h"
#include "base/process/process_error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vrel::base::process {

// What happens to a child when its wait ends by deadline or stop token.
enum class GiveUp {
  kKill,     // SIGKILL and reap: the child no longer exists when wait returns
  kAbandon,  // it keeps running; the reaper drains its pipes and reaps it when it ends
};

struct WaitOptions {
  // A stop request ends the wait with ProcessErrorKind::kCancelled, the deadline (none: no time
  // limit) with kTimeout; the stop when both have come.
  Bound bound;
  GiveUp on_give_up = GiveUp::kKill;
  // What a stop request does to the child; on_give_up when none. A caller that lets a child run
  // on past its deadline may still have to end it when the caller itself is stopped.
  std::optional<GiveUp> on_stop;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was never waited for is handed to the reaper (not killed).
  ~Child();

  pid_t pid() const { return pid_; }

  // Feeds the input, drains the piped outputs to their end and waits for the child to exit.
  // Work that is done when the deadline is examined counts as done. A wait that gives up or
  // fails keeps what the child wrote until then in the error (ProcessError::out_so_far). Ends the
  // Child: call once.
  Result<Output, ProcessError> wait(const WaitOptions& options = {});

  // SIGKILL and reap; the child no longer exists afterwards. A child in a process group of its
  // own (Command::own_process_group) takes its whole group with it. Ends the Child.
  void kill();

 private:
  friend Result<Child, ProcessError> spawn(const Command& command);
  Child() = default;
  void abandon();
  // SIGKILL (the group with it) and reap; the pipes stay open for what is left in them.
  void kill_keeping_pipes();

  pid_t pid_ = -1;
  // Leads the child's own process group (Command::own_process_group) and kills it when our
  // process dies. The child is reaped only once we are done with the group.
  GroupWatch watch_;
  UniqueFd in_, out_, err_;
  std::string input_;
};

// Starts the program. Fails with kSpawn when it cannot be found or executed (os_error ENOENT,
// EACCES, ENOEXEC, ...), with kIo when pipes cannot be made.
Result<Child, ProcessError> spawn(const Command& command);

// spawn, then wait; when the bound has passed already, nothing is started and the call fails
// as the wait would (kCancelled for a stop, else kTimeout).
Result<Output, ProcessError> run(const Command& command, const WaitOptions& options = {});

}  // namespace vrel::base::process
