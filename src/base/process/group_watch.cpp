// The watcher runs in a forked copy of a possibly multi-threaded process, so between the fork and
// its end it makes system calls only (no allocation, no locks, no C++ runtime), and makes them
// through syscall(2): the libc wrappers may be interposed (a sanitizer's, a profiler's), and an
// interposer that takes a lock another thread held at the fork would hang the watcher.
#include "base/process/group_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "base/process/lease.h"

namespace vrel::base::process {
namespace {

// Far above the standard streams and the descriptor it lands on below.
constexpr int kParkedFd = 64;
// The messages on the tether, each one std::int64_t: a deadline, or one of these.
constexpr std::int64_t kRelease = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The raw calls of the watcher; each returns what the system call gives, -1 with errno set.
[[noreturn]] void leave() {
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

void kill_group() { (void)::syscall(SYS_kill, 0, SIGKILL); }

[[noreturn]] void kill_group_and_leave() {
  kill_group();
  leave();
}

int timer_set(int timer, const itimerspec& at) {
  return static_cast<int>(::syscall(SYS_timerfd_settime, timer, TFD_TIMER_ABSTIME, &at, nullptr));
}

// The kernel's own form of struct sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Arms `timer` (created on first use) for an absolute CLOCK_BOOTTIME deadline, or disarms it.
// An instant already past ends the group at once, as does a timer that cannot be made: a lease
// nobody can enforce is not kept.
void arm(int& timer, std::int64_t deadline) {
  if (deadline == kNoDeadline) {
    if (timer >= 0) {
      const itimerspec off{};
      (void)timer_set(timer, off);
    }
    return;
  }
  if (deadline <= 0) kill_group_and_leave();
  if (timer < 0) {
    timer =
        static_cast<int>(::syscall(SYS_timerfd_create, CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  }
  if (timer < 0) kill_group_and_leave();
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
  if (timer_set(timer, at) != 0) kill_group_and_leave();
}

[[noreturn]] void watch(int tether, int ours, std::int64_t deadline) {
  (void)::syscall(SYS_close, ours);
  (void)::syscall(SYS_setpgid, 0, 0);
  const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      (void)::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
    }
  }
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  // Keep nothing of the parent's: another child's pipe held here would never reach its end.
  const int parked = static_cast<int>(::syscall(SYS_fcntl, tether, F_DUPFD, kParkedFd));
  if (parked < 0) kill_group();
  const int null_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
  for (int fd = 0; fd <= 2 && null_fd >= 0; ++fd) {
    if (null_fd != fd) (void)::syscall(SYS_dup3, null_fd, fd, 0);
  }
  (void)::syscall(SYS_dup3, parked, 3, 0);
  (void)::syscall(SYS_close_range, 4, ~0U, 0);

  int timer = -1;
  arm(timer, deadline);
  for (;;) {
    pollfd fds[2] = {{3, POLLIN, 0}, {timer, POLLIN, 0}};
    if (::syscall(SYS_ppoll, fds, timer >= 0 ? 2 : 1, nullptr, nullptr, 0) < 0) {
      if (errno == EINTR) continue;
      kill_group_and_leave();
    }
    // Messages first: a deadline moved on just before the old one passed re-arms the timer
    // (which clears its expiry) before the timer is looked at.
    if (fds[0].revents != 0) {
      std::int64_t message = 0;
      const ssize_t n =
          ::syscall(SYS_recvfrom, 3, &message, sizeof message, MSG_DONTWAIT, nullptr, nullptr);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file without the release message: whoever started the group is gone.
      if (n != static_cast<ssize_t>(sizeof message)) kill_group_and_leave();
      if (message == kRelease) leave();
      arm(timer, message);
      continue;
    }
    std::uint64_t expirations = 0;
    if (timer >= 0 && ::syscall(SYS_read, timer, &expirations, sizeof expirations) > 0) {
      kill_group_and_leave();
    }
  }
}

void send_message(int tether, std::int64_t message, int flags) {
  ssize_t n;
  do {
    n = ::send(tether, &message, sizeof message, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void send_deadline(int tether, std::int64_t boot_nanos) {
  // The two reserved values are never deadlines: clamp into the range between them.
  if (boot_nanos == kRelease) boot_nanos = 0;
  // Never wait on a watcher that does not read (stopped with its group): the one thing a lost
  // message can cost is a deadline that stays earlier than it could be.
  send_message(tether, boot_nanos, MSG_DONTWAIT);
}

GroupWatch::GroupWatch(GroupWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      tether_(std::move(other.tether_)),
      lease_(std::move(other.lease_)) {}

GroupWatch& GroupWatch::operator=(GroupWatch&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    tether_ = std::move(other.tether_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

GroupWatch::~GroupWatch() { release(); }

Result<GroupWatch, int> GroupWatch::start(std::shared_ptr<Lease> lease) {
  // A socket pair rather than a pipe: messages are sent with MSG_NOSIGNAL, so a watcher that
  // someone else killed costs an EPIPE, not our process. Sequenced packets keep each deadline
  // whole.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return Err{errno};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::int64_t deadline = lease ? lease->deadline().time_since_epoch().count() : kNoDeadline;
  // _Fork runs no fork handlers: the copy must not touch locks other threads may hold.
  const pid_t pid = ::_Fork();
  if (pid < 0) return Err{errno};
  if (pid == 0) watch(read_end.get(), write_end.get(), deadline);
  // Set from both sides, so the group exists before anything is started in it.
  ::setpgid(pid, pid);
  GroupWatch started;
  started.pid_ = pid;
  started.tether_ = std::move(write_end);
  if (lease) {
    lease->attach(started.tether_.get());
    started.lease_ = std::move(lease);
  }
  return started;
}

void GroupWatch::detach() {
  if (lease_) lease_->detach(tether_.get());
  lease_.reset();
}

void GroupWatch::release() {
  if (pid_ <= 0) return;
  // No deadline may follow the release message.
  detach();
  send_message(tether_.get(), kRelease, 0);
  reap();
}

void GroupWatch::kill_group() {
  if (pid_ <= 0) return;
  detach();
  ::killpg(pid_, SIGKILL);
  reap();
}

void GroupWatch::reap() {
  detach();
  tether_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace vrel::base::process
