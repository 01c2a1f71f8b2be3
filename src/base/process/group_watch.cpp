// The watcher runs in a forked copy of a possibly multi-threaded process, so between the fork and
// its end it makes system calls only (no allocation, no locks, no C++ runtime).
#include "base/process/group_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vrel::base::process {
namespace {

// Far above the standard streams and the descriptor it lands on below.
constexpr int kParkedFd = 64;

[[noreturn]] void watch(int tether, int ours) {
  ::close(ours);
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep nothing of the parent's: another child's pipe held here would never reach its end.
  const int parked = ::fcntl(tether, F_DUPFD, kParkedFd);
  if (parked < 0) ::kill(0, SIGKILL);
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd) {
    if (null_fd != fd) ::dup2(null_fd, fd);
  }
  ::dup2(parked, 3);
  ::close_range(4, ~0U, 0);

  char byte = 0;
  ssize_t n;
  do {
    n = ::read(3, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // End of file without the release byte: whoever started the group is gone.
  if (n != 1) ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

GroupWatch::GroupWatch(GroupWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), tether_(std::move(other.tether_)) {}

GroupWatch& GroupWatch::operator=(GroupWatch&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    tether_ = std::move(other.tether_);
  }
  return *this;
}

GroupWatch::~GroupWatch() { release(); }

Result<GroupWatch, int> GroupWatch::start() {
  // A socket pair rather than a pipe: the release byte is sent with MSG_NOSIGNAL, so a watcher
  // that someone else killed costs an EPIPE, not our process.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Err{errno};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // _Fork runs no fork handlers: the copy must not touch locks other threads may hold.
  const pid_t pid = ::_Fork();
  if (pid < 0) return Err{errno};
  if (pid == 0) watch(read_end.get(), write_end.get());
  // Set from both sides, so the group exists before anything is started in it.
  ::setpgid(pid, pid);
  GroupWatch started;
  started.pid_ = pid;
  started.tether_ = std::move(write_end);
  return started;
}

void GroupWatch::release() {
  if (pid_ <= 0) return;
  const char byte = 0;
  ssize_t n;
  do {
    n = ::send(tether_.get(), &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  reap();
}

void GroupWatch::kill_group() {
  if (pid_ <= 0) return;
  ::killpg(pid_, SIGKILL);
  reap();
}

void GroupWatch::reap() {
  tether_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace vrel::base::process
