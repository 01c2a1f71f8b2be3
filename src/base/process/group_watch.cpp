// Starting the group watcher: the watcher program (group_watcher/main.cpp) is spawned from an
// in-memory copy of its bytes (watcher_program.h), which costs what any spawn costs. A fork of our
// own process would copy its page tables and leave its memory copy-on-write for as long as the
// step runs, which makes every write of every thread fault; with hundreds of steps at once that
// serialises the process. Where the program cannot run, the watcher is a forked copy after all,
// running the same loop.
#include "base/process/group_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <utility>

#include "base/process/group_watcher/watch_loop.h"
#include "base/process/lease.h"
#include "base/process/watcher_program.h"

namespace vrel::base::process {
namespace {

namespace watcher = group_watcher;

// The kernel's signal set: one bit for each of its signals.
constexpr std::size_t kKernelSigsetBytes = (_NSIG - 1) / 8;
// Every signal. The forked watcher blocks them all rather than ignoring each: the layout of the
// kernel's struct sigaction differs between architectures, a set of ones does not. Blocked, no
// signal but SIGKILL ends the watcher (a fault still does), and none runs a handler of ours.
constexpr auto kAllSignals = [] {
  std::array<unsigned long, (kKernelSigsetBytes + sizeof(long) - 1) / sizeof(long)> all{};
  for (unsigned long& word : all) word = ~0UL;
  return all;
}();

// The fallback: a forked copy that moves its tether to descriptor 3, drops everything else of
// ours, and runs the same loop. System calls only, through syscall(2) (watch_loop.h): other
// threads may have held any lock at the fork.
[[noreturn]] void watch_in_fork(int tether) {
  using watcher::system_call;
  system_call(SYS_setpgid, 0, 0);
  system_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kAllSignals.data()), 0,
              kKernelSigsetBytes);
  watcher::name_process();
  // Keep nothing of the parent's: another child's pipe held here would never reach its end.
  constexpr int kParkedFd = 64;
  const long parked = system_call(watcher::kSysFcntl, tether, F_DUPFD, kParkedFd);
  if (parked < 0) watcher::kill_group_and_leave();
  const long null_fd =
      system_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
  for (long fd = 0; fd <= 2 && null_fd >= 0; ++fd) {
    if (null_fd != fd) system_call(SYS_dup3, null_fd, fd, 0);
  }
  system_call(SYS_dup3, parked, watcher::kTetherFd, 0);
  system_call(SYS_close_range, watcher::kTetherFd + 1, ~0U, 0);
  watcher::watch();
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
  if (boot_nanos == watcher::kRelease) boot_nanos = 0;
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
  pid_t pid = spawn_watcher_program(read_end.get());
  if (pid < 0) return Err{static_cast<int>(-pid)};
  if (pid == 0) {
    // _Fork runs no fork handlers: the copy must not touch locks other threads may hold.
    pid = ::_Fork();
    if (pid < 0) return Err{errno};
    if (pid == 0) watch_in_fork(read_end.get());
    // Set from both sides, so the group exists before anything is started in it.
    ::setpgid(pid, pid);
  }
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
  send_message(tether_.get(), watcher::kRelease, 0);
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
