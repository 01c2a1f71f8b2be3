// ExitStatus: how a child process ended, from its raw wait status, and the platform wording of
// it ("exit status: 3", "signal: 9 (SIGKILL)", "... (core dumped)"). A plain value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrel::base::process {

class ExitStatus {
 public:
  // `raw` is a status as waitpid reports it.
  static ExitStatus from_wait_status(int raw) { return ExitStatus(raw); }

  int raw() const { return raw_; }
  // True for a normal exit with code 0.
  bool success() const;
  // The exit code of a normal exit; none when a signal ended the process.
  std::optional<int> code() const;
  // The signal that ended the process; none for a normal exit.
  std::optional<int> signal() const;
  bool core_dumped() const;

  // "exit status: N"; "signal: N (SIGNAME)", the name left out for a signal without one;
  // " (core dumped)" appended when the process left a core dump.
  std::string to_string() const;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_;
};

// "SIGKILL" for 9 and so on; empty for a number without a name (real-time signals).
std::string_view signal_name(int signal);

}  // namespace vrel::base::process
