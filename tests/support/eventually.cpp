/*
 * Implements the waiting helpers. eventually polls a predicate every 2 ms until it holds or a
 * minute passes. process_ended first probes the pid with signal 0, then reads its state from
 * /proc.
 */
#include "support/eventually.h"

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vrel::testing {

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  // The state comes after the last ')', since the command name in parentheses may itself hold ')'
  // or spaces. For example, "42 (a) b) Z 1" has 'Z' two characters past the last ')'. An
  // unreadable file leaves the text empty and gives false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace vrel::testing
