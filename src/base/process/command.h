// Command: what to start (program, arguments, environment, standard streams) and what a
// finished child left behind (Output). Plain values; the runner copies what it needs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process/exit_status.h"
#include "base/process/lease.h"

namespace vrel::base::process {

// How one of the child's standard streams is connected.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe to us: output is collected, input comes from Command::input
  kInherit,  // the calling process's own stream
};

struct Command {
  // Looked up on the PATH of the environment the child gets when it holds no '/'.
  std::string program;
  // The arguments after the program, each passed as one argument without any shell.
  std::vector<std::string> args;
  // The child's complete environment; none means the calling process's whole environment.
  std::optional<std::map<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // Written to a piped standard input, which is then closed; ignored otherwise.
  std::string input;
  // Every child starts in a process group of its own, led by a watcher (GroupWatch). Killing it
  // (a deadline or stop token with GiveUp::kKill, Child::kill) then kills the whole group, so
  // what the child started (a launcher's or a shim's real program, a shell's commands, their
  // workers) dies with it and no grandchild that holds the output pipes outlives the wait; and
  // when our process dies, however it dies, the watcher kills the group, so nothing of it runs on
  // unsupervised. The group also keeps the terminal's Ctrl-C away: the interrupt reaches the
  // caller, which stops the child, and never reaches the child first to end it as if it had
  // failed. A child that is abandoned (GiveUp::kAbandon) keeps its group and runs on without the
  // watcher. False leaves the child in the caller's group, unwatched: only a caller whose child
  // must share its group may ask for that, and says why where it does.
  bool own_process_group = true;
  // Only with own_process_group: the group is killed when this lease runs out or is revoked
  // (see GroupWatch), also while our process is stopped. A lease already lost starts nothing.
  std::shared_ptr<Lease> lease;
};

// A finished child: its end and everything it wrote to piped streams, as raw bytes (see
// decode_utf8_lossy). Streams that were not piped stay empty.
struct Output {
  ExitStatus status = ExitStatus::from_wait_status(0);
  std::string out;
  std::string err;
};

}  // namespace vrel::base::process
