// The watcher program's memory file and spawn. The file is made with MFD_EXEC where the kernel
// knows the flag: with vm.memfd_noexec=1, a memory file made without it cannot be executed.
#include "base/process/watcher_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/process/group_watcher/image.h"
#include "base/process/group_watcher/watch_loop.h"

namespace vrel::base::process {
namespace {

namespace watcher = group_watcher;

constexpr std::string_view kLogTarget = "vrel_core::base::process";

// Where the program's memory file sits in the spawned child until its exec, and the name by
// which exec finds it there.
constexpr int kImageFd = 4;
constexpr char kImagePath[] = "/proc/self/fd/4";

// Linux 6.3's flag for a memory file that may be executed; older headers lack it, older kernels
// refuse it as unknown (EINVAL) and make every memory file executable.
constexpr unsigned kMfdExec = 0x0010U;
constexpr unsigned kMfdFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;

int system_memfd_create(const char* name, unsigned flags) {
  const int fd = ::memfd_create(name, flags);
  return fd < 0 ? -errno : fd;
}

// The descriptor spawns use, published once the memory file is made or known to be impossible.
constexpr int kNotMade = -2;
std::atomic<int> ready{kNotMade};

struct ProgramFile {
  std::mutex mutex;
  MemfdCreate create = &system_memfd_create;
  // The memory file while it is open, even once its spawn was refused.
  int fd = -1;
  // Why the program cannot run, once it cannot; the warning that says so is logged once.
  std::string unavailable;
  bool warned = false;
};

ProgramFile& program_file() {
  static ProgramFile file;
  return file;
}

// `fd` moved above the descriptors the spawn arranges (0 to kImageFd), so that arranging one
// never overwrites another; -errno when it cannot be. Keeps `fd` open.
int above_spawn_slots(int fd) {
  if (fd > kImageFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kImageFd + 1);
  return moved < 0 ? -errno : moved;
}

std::string reason(std::string_view what, int error) {
  return std::string(what) + ": " + os_error_text(error);
}

// Makes the sealed memory file holding the program; its descriptor, or -1 with `why` set.
int make_program_file(MemfdCreate create, std::string& why) {
  const auto image = watcher::program_image();
  if (image.empty()) {
    why = "it is not built for this architecture";
    return -1;
  }
  int made = create(watcher::kProcessName, kMfdFlags | kMfdExec);
  if (made == -EINVAL) made = create(watcher::kProcessName, kMfdFlags);
  if (made < 0) {
    why = reason("memfd_create", -made);
    return -1;
  }
  const int fd = above_spawn_slots(made);
  if (fd != made) ::close(made);
  if (fd < 0) {
    why = reason("moving its memory file", -fd);
    return -1;
  }
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = reason("writing its memory file", n < 0 ? errno : EIO);
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  // Nobody changes the program between our write and any exec of it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    why = reason("sealing its memory file", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void warn_fallback(const std::string& why) {
  log_warn(kLogTarget,
           "the group watcher program cannot run: each watcher is a forked copy of this process, "
           "which makes many steps at once much slower",
           {{"reason", why}});
}

// Under the file's mutex: the program cannot run, for `why`, and every later watcher is forked.
// The warning to give once the mutex is let go; empty when it was given before.
std::string mark_unavailable_locked(ProgramFile& file, std::string why) {
  file.unavailable = std::move(why);
  ready.store(-1, std::memory_order_release);
  return std::exchange(file.warned, true) ? std::string() : file.unavailable;
}

// The descriptor to spawn from, made on first use; -1 when the program cannot run.
int program_fd() {
  const int published = ready.load(std::memory_order_acquire);
  if (published != kNotMade) return published;
  ProgramFile& file = program_file();
  std::string warning;
  int fd;
  {
    std::lock_guard lock(file.mutex);
    fd = ready.load(std::memory_order_relaxed);
    if (fd != kNotMade) return fd;
    std::string why;
    fd = make_program_file(file.create, why);
    file.fd = fd;
    if (fd < 0) {
      warning = mark_unavailable_locked(file, std::move(why));
    } else {
      ready.store(fd, std::memory_order_release);
    }
  }
  if (!warning.empty()) warn_fallback(warning);
  return fd;
}

void refused(int error) {
  ProgramFile& file = program_file();
  std::string warning;
  {
    std::lock_guard lock(file.mutex);
    if (ready.load(std::memory_order_relaxed) < 0) return;
    warning =
        mark_unavailable_locked(file, reason(std::string("starting it from ") + kImagePath, error));
  }
  if (!warning.empty()) warn_fallback(warning);
}

}  // namespace

pid_t spawn_watcher_program(int tether) {
  const int image = program_fd();
  if (image < 0) return 0;
  // A process that runs with a standard stream closed has its tether among the low descriptors.
  const int moved = above_spawn_slots(tether);
  if (moved < 0) return moved;

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, moved, watcher::kTetherFd);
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
  char name[sizeof watcher::kProcessName];
  std::copy(std::begin(watcher::kProcessName), std::end(watcher::kProcessName), name);
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, kImagePath, &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (moved != tether) ::close(moved);
  if (error == EAGAIN || error == ENOMEM) return -error;
  if (error != 0) {
    refused(error);
    return 0;
  }
  return pid;
}

void set_memfd_create_for_testing(MemfdCreate create) {
  ProgramFile& file = program_file();
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.create = create != nullptr ? create : &system_memfd_create;
  file.unavailable.clear();
  file.warned = false;
  ready.store(kNotMade, std::memory_order_release);
}

}  // namespace vrel::base::process
