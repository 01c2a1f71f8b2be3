// The group watcher's loop: waits on its tether (descriptor 3) and on the lease's deadline, and
// ends the whole process group when the tether's other end is gone or the deadline passes.
//
// Runs in a process of its own: the small program beside this file (main.cpp), or, where that
// program cannot be started, a forked copy of a possibly multi-threaded process. So it makes
// system calls only (no allocation, no locks, no errno of its own): in the program as raw
// instructions (it has no C library), in the forked copy through the C library's syscall(2),
// which takes no lock and which nothing interposes, and which knows every architecture.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cstdint>
#include <limits>

#if !defined(VREL_GROUP_WATCHER_FREESTANDING)
#include <unistd.h>
#endif

namespace vrel::base::process::group_watcher {

// The messages on the tether, each one std::int64_t: a deadline in nanoseconds on
// CLOCK_BOOTTIME, or one of these.
inline constexpr std::int64_t kRelease = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// Where the tether sits in the watcher.
inline constexpr int kTetherFd = 3;
// The name ps and top show for every watcher, program or forked copy (at most 15 characters,
// the kernel's limit for a process name).
inline constexpr char kProcessName[] = "vrel-watch";

// A system call; failures come back as -errno.
inline long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if !defined(VREL_GROUP_WATCHER_FREESTANDING)
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
#elif defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "the group watcher program knows the system call convention of x86-64 and AArch64 only"
#endif
}

// The calls whose numbers differ between 64-bit systems and 32-bit ones, which name the forms
// that take 64-bit times and offsets apart.
#if defined(SYS_fcntl64)
inline constexpr long kSysFcntl = SYS_fcntl64;
#else
inline constexpr long kSysFcntl = SYS_fcntl;
#endif
#if defined(SYS_ppoll_time64)
inline constexpr long kSysPpoll = SYS_ppoll_time64;
#else
inline constexpr long kSysPpoll = SYS_ppoll;
#endif
#if defined(SYS_timerfd_settime64)
inline constexpr long kSysTimerfdSettime = SYS_timerfd_settime64;
#else
inline constexpr long kSysTimerfdSettime = SYS_timerfd_settime;
#endif

// The kernel's struct itimerspec with 64-bit times, as the calls above take it.
struct KernelTimerSpec {
  std::int64_t interval_seconds;
  std::int64_t interval_nanoseconds;
  std::int64_t value_seconds;
  std::int64_t value_nanoseconds;
};

[[noreturn]] inline void leave() {
  for (;;) system_call(SYS_exit_group, 0);
}

[[noreturn]] inline void kill_group_and_leave() {
  system_call(SYS_kill, 0, SIGKILL);
  leave();
}

// Shows the watcher as kProcessName rather than as the name it was started by (the program's
// memory file descriptor, "4"; a forked copy's, its parent's).
inline void name_process() {
  system_call(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kProcessName));
}

// Arms `timer` (created on first use) for an absolute CLOCK_BOOTTIME deadline, or disarms it.
// An instant already past ends the group at once, as does a timer that cannot be made: a lease
// nobody can enforce is not kept.
inline void arm(long& timer, std::int64_t deadline) {
  KernelTimerSpec at{0, 0, 0, 0};
  if (deadline == kNoDeadline) {
    if (timer >= 0) {
      system_call(kSysTimerfdSettime, timer, TFD_TIMER_ABSTIME, reinterpret_cast<long>(&at), 0);
    }
    return;
  }
  if (deadline <= 0) kill_group_and_leave();
  if (timer < 0)
    timer = system_call(SYS_timerfd_create, CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) kill_group_and_leave();
  at.value_seconds = deadline / 1'000'000'000;
  at.value_nanoseconds = deadline % 1'000'000'000;
  if (system_call(kSysTimerfdSettime, timer, TFD_TIMER_ABSTIME, reinterpret_cast<long>(&at), 0) !=
      0) {
    kill_group_and_leave();
  }
}

// The loop, with the tether on kTetherFd, no signal able to end the process but SIGKILL, and the
// process leading its own group. Starts without a deadline: the first one arrives as a message.
[[noreturn]] inline void watch() {
  long timer = -1;
  for (;;) {
    pollfd fds[2] = {{kTetherFd, POLLIN, 0}, {static_cast<int>(timer), POLLIN, 0}};
    const long polled =
        system_call(kSysPpoll, reinterpret_cast<long>(fds), timer >= 0 ? 2 : 1, 0, 0, 0);
    if (polled == -EINTR) continue;
    if (polled < 0) kill_group_and_leave();
    // Messages first: a deadline moved on just before the old one passed re-arms the timer
    // (which clears its expiry) before the timer is looked at.
    if (fds[0].revents != 0) {
      std::int64_t message = 0;
      const long n = system_call(SYS_recvfrom, kTetherFd, reinterpret_cast<long>(&message),
                                 sizeof message, MSG_DONTWAIT, 0);
      if (n == -EINTR || n == -EAGAIN) continue;
      // End of file without the release message: whoever started the group is gone.
      if (n != static_cast<long>(sizeof message)) kill_group_and_leave();
      if (message == kRelease) leave();
      arm(timer, message);
      continue;
    }
    std::uint64_t expirations = 0;
    if (timer >= 0 && system_call(SYS_read, timer, reinterpret_cast<long>(&expirations),
                                  sizeof expirations) > 0) {
      kill_group_and_leave();
    }
  }
}

}  // namespace vrel::base::process::group_watcher
