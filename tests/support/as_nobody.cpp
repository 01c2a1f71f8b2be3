/*
 * Test helpers that run a body in a forked child and bring back the text it returns through a
 * pipe. Before the body runs, the child either drops to the nobody user or bind-mounts a directory
 * read-only in its own mount namespace. answer_of_child does the fork, the read under a watchdog
 * and the exit-status checks; the two public runners differ only in the prepare step.
 * open_to_nobody adds search permission for others on the test's own directories so a nobody child
 * can reach them.
 */
#include "support/as_nobody.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;

// Longest the parent waits for a child's answer before killing it.
constexpr std::chrono::seconds kWatchdog(60);

// Exit codes of a child that could not run its body.
constexpr int kPrepareFailed = 90;
constexpr int kWriteFailed = 91;

// Loops over short writes and retries after an interruption by a signal. A zero-length or failed
// write returns false.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

// Walks from dir up to the filesystem root and adds the others-execute bit wherever it is missing,
// from dir up to and including the test root. It returns a message naming the first directory it
// cannot stat, may not change or cannot chmod, and nothing when all can be searched.
std::string open_to_nobody(const fs::path& dir) {
  const fs::path target = fs::absolute(dir).lexically_normal();
  const fs::path root = fs::absolute(test_root()).lexically_normal();
  // Only the test's own folders are changed; those above them are the machine's.
  const fs::path below = target.lexically_relative(root);
  // An empty relative path, meaning none could be formed, or one starting with .. puts the target
  // outside the test root, so nothing on the walk may be changed.
  bool above_root = below.empty() || *below.begin() == "..";
  for (fs::path p = target;; p = p.parent_path()) {
    struct stat info;
    if (::stat(p.c_str(), &info) != 0) return p.string() + ": cannot be looked at";
    if ((info.st_mode & S_IXOTH) == 0) {
      if (above_root) return p.string() + ": others may not search it";
      // Only the others-execute bit is added; masking with 07777 keeps the permission and special
      // bits and drops the file-type bits.
      if (::chmod(p.c_str(), (info.st_mode & 07777) | S_IXOTH) != 0) {
        return p.string() + ": cannot be opened to others";
      }
    }
    // Directories above the root are only checked from here on, never changed.
    if (p == root) above_root = true;
    // The filesystem root is its own parent, which ends the walk.
    if (p == p.parent_path()) break;
  }
  return {};
}

namespace {

// The text `body` gives in a child forked from this process once `prepare` succeeded there; none
// when it did not. `what` names the child in the failures thrown.
std::optional<std::string> answer_of_child(const std::function<bool()>& prepare,
                                           const std::function<std::string()>& body,
                                           const std::string& what) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program the body execs.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    // _exit skips the exit handlers and stream buffers inherited from the parent. A failed prepare
    // exits with kPrepareFailed so the parent can tell it from a failed body.
    if (!prepare()) ::_exit(kPrepareFailed);
    ::_exit(write_all(fds[1], body()) ? 0 : kWriteFailed);
  }
  ::close(fds[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  bool ended = false;
  // Reads until end of file, which comes once the child has exited and its write end is closed,
  // since the parent already closed its copy. The time left is recomputed each turn, so
  // interrupted polls do not stretch the deadline.
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
    } else {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fds[0]);
  // A child that sent no end of file in time is killed before it is reaped, so waitpid cannot
  // hang.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) throw std::runtime_error("the child " + what + " gave no answer in time");
  // A child that could not prepare gives no answer instead of throwing, and run_on_read_only_mount
  // passes that on to its caller.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPrepareFailed) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child " + what + " failed, wait status " +
                             std::to_string(status));
  }
  return answer;
}

}  // namespace

std::string run_as_nobody(const std::function<std::string()>& body) {
  auto answer = answer_of_child(
      [] {
        // Supplementary groups are cleared and the group is changed before the user id, because
        // once setuid succeeds the process may no longer change its groups.
        return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0;
      },
      body, "run as nobody");
  // Here a failed drop is an error rather than an empty result.
  if (!answer) throw std::runtime_error("the child run as nobody could not drop to nobody");
  return *answer;
}

std::optional<std::string> run_on_read_only_mount(const fs::path& dir,
                                                  const std::function<std::string()>& body) {
  return answer_of_child(
      [&] {
        // The mount tree is made private first, so the bind and the remount stay inside the
        // child's new namespace. The directory is bind-mounted onto itself and remounted
        // read-only, leaving the parent's view unchanged.
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount("none", dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                   0;
      },
      body, "on a read-only mount");
}

}  // namespace vrel::testing
