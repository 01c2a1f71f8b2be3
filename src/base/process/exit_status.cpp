/*
 * Reads a raw wait status through the standard W* macros and names signals from a fixed table.
 * to_string tries an exit code first, then a signal with its name and core flag, and falls back to
 * the raw value in hex.
 */
#include "base/process/exit_status.h"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace vrel::base::process {

// A child killed by a signal is never a success, only a normal exit with code 0.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// WCOREDUMP is only checked once WIFSIGNALED holds.
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // Example: SIGKILL gives "signal: " and its number, then " (SIGKILL)". A number missing from
    // the table leaves just the number.
    std::string text = fmt::format("signal: {}", *s);
    if (auto name = signal_name(*s); !name.empty()) text += fmt::format(" ({})", name);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  // Stopped or continued children are never reported by our waits; keep the raw value visible.
  return fmt::format("unrecognised wait status: {:#x}", raw_);
}

std::string_view signal_name(int signal) {
  // Our own table rather than sigabbrev_np, so the names do not depend on the C library version.
  struct Entry {
    int number;
    std::string_view name;
  };
  static constexpr Entry kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
      {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
      {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
      {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGIO"},
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
      {SIGSYS, "SIGSYS"},
  };
  // A linear scan returns the first match. The views point at string literals, so they stay valid
  // for the whole program.
  for (const Entry& e : kNames) {
    if (e.number == signal) return e.name;
  }
  return {};
}

}  // namespace vrel::base::process
