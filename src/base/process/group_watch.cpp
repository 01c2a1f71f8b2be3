// Starting the group watcher: the watcher program (group_watcher/main.cpp) is spawned from an
// in-memory copy of its bytes, which costs what any spawn costs. A fork of our own process would
// copy its page tables and leave its memory copy-on-write for as long as the step runs, which makes
// every write of every thread fault; with hundreds of steps at once that serialises the process.
// Where the program cannot be run (no /proc, executable memory files forbidden), the watcher is
// a forked copy after all, running the same loop.
#include "base/process/group_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "base/process/group_watcher/image.h"
#include "base/process/group_watcher/watch_loop.h"
#include "base/process/lease.h"

namespace vrel::base::process {
namespace {

namespace watcher = group_watcher;

// Where the program's memory file sits in the spawned child until its exec, and the name by
// which exec finds it there.
constexpr int kImageFd = 4;
constexpr char kImagePath[] = "/proc/self/fd/4";

// `fd` moved above the descriptors the spawn arranges (0 to kImageFd), so that arranging one
// never overwrites another; -1 when it cannot be.
int above_spawn_slots(int fd) {
  if (fd < 0 || fd > kImageFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kImageFd + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// A sealed memory file holding the watcher program, made once per process; -1 when it cannot be.
int image_fd() {
  static const int fd = [] {
    const auto image = watcher::program_image();
    if (image.empty()) return -1;
    const int made = static_cast<int>(
        ::syscall(SYS_memfd_create, "vrel-group-watcher", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (made < 0) return -1;
    std::size_t written = 0;
    while (written < image.size()) {
      const ssize_t n = ::write(made, image.data() + written, image.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(made);
        return -1;
      }
      written += static_cast<std::size_t>(n);
    }
    (void)::fcntl(made, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return above_spawn_slots(made);
  }();
  return fd;
}

// Set once the program could not be spawned: every later watcher is forked.
std::atomic<bool> program_failed{false};

// Spawns the watcher program with `tether` as its descriptor 3, leading a new group. Returns its
// pid, or -errno.
pid_t spawn_program(int image, int tether) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, tether, watcher::kTetherFd);
  ::posix_spawn_file_actions_adddup2(&actions, image, kImageFd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kImageFd + 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Blocked until the watcher has set every disposition to ignored.
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // The memory file's descriptor, dup'ed without close-on-exec, names the program (which closes
  // it first thing); the watcher keeps only its tether and the standard streams.
  char name[] = "vrel-group-watcher";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, kImagePath, &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -error;
}

// The fallback: a forked copy that moves its tether to descriptor 3, drops everything else of
// ours, and runs the same loop.
[[noreturn]] void watch_in_fork(int tether) {
  using watcher::raw_syscall;
  raw_syscall(SYS_setpgid, 0, 0);
  watcher::ignore_signals();
  // Keep nothing of the parent's: another child's pipe held here would never reach its end.
  constexpr int kParkedFd = 64;
  const long parked = raw_syscall(SYS_fcntl, tether, F_DUPFD, kParkedFd);
  if (parked < 0) watcher::kill_group_and_leave();
  const long null_fd =
      raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
  for (long fd = 0; fd <= 2 && null_fd >= 0; ++fd) {
    if (null_fd != fd) raw_syscall(SYS_dup3, null_fd, fd, 0);
  }
  raw_syscall(SYS_dup3, parked, watcher::kTetherFd, 0);
  raw_syscall(SYS_close_range, watcher::kTetherFd + 1, ~0U, 0);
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
  return start_with(std::move(lease), true);
}

Result<GroupWatch, int> GroupWatch::start_forked(std::shared_ptr<Lease> lease) {
  return start_with(std::move(lease), false);
}

Result<GroupWatch, int> GroupWatch::start_with(std::shared_ptr<Lease> lease, bool program) {
  // A socket pair rather than a pipe: messages are sent with MSG_NOSIGNAL, so a watcher that
  // someone else killed costs an EPIPE, not our process. Sequenced packets keep each deadline
  // whole.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return Err{errno};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  pid_t pid = -1;
  const int image = !program || program_failed.load(std::memory_order_relaxed) ? -1 : image_fd();
  if (image >= 0) {
    // A process that runs with a standard stream closed gets low descriptors here.
    read_end = UniqueFd(above_spawn_slots(read_end.release()));
    if (!read_end.valid()) return Err{errno};
    pid = spawn_program(image, read_end.get());
    // Out of processes or memory: a fork would fail the same way.
    if (pid == -EAGAIN || pid == -ENOMEM) return Err{-pid};
    if (pid < 0) program_failed.store(true, std::memory_order_relaxed);
  }
  if (pid < 0) {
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
