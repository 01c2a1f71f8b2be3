// The group watcher's loop: waits on its tether (descriptor 3) and on the lease's deadline, and
// ends the whole process group when the tether's other end is gone or the deadline passes.
//
// Runs in a process of its own: the small program beside this file (main.cpp), or, where that
// program cannot be started, a forked copy of a possibly multi-threaded process. So it makes
// system calls only (no allocation, no locks, no C library, no errno): raw instructions, which
// nothing can interpose and which need nothing the fork may have left inconsistent.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace vrel::base::process::group_watcher {

// The messages on the tether, each one std::int64_t: a deadline in nanoseconds on
// CLOCK_BOOTTIME, or one of these.
inline constexpr std::int64_t kRelease = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// Where the tether sits in the watcher.
inline constexpr int kTetherFd = 3;

// A system call; failures come back as -errno.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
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
#error "the group watcher knows the system call convention of x86-64 and AArch64 only"
#endif
}

[[noreturn]] inline void leave() {
  for (;;) raw_syscall(SYS_exit_group, 0);
}

[[noreturn]] inline void kill_group_and_leave() {
  raw_syscall(SYS_kill, 0, SIGKILL);
  leave();
}

// The kernel's own form of struct sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Ignores every signal that can be ignored, then unblocks them: a job runner that signals the
// group it started us in does not take the watcher down and leave its group behind.
inline void ignore_signals() {
  const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  for (long sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      raw_syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&ignore), 0, sizeof ignore.mask);
    }
  }
  const std::uint64_t none = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
}

// Arms `timer` (created on first use) for an absolute CLOCK_BOOTTIME deadline, or disarms it.
// An instant already past ends the group at once, as does a timer that cannot be made: a lease
// nobody can enforce is not kept.
inline void arm(long& timer, std::int64_t deadline) {
  // Laid out as struct itimerspec: interval, then value.
  long at[4] = {0, 0, 0, 0};
  if (deadline == kNoDeadline) {
    if (timer >= 0)
      raw_syscall(SYS_timerfd_settime, timer, 1 /* TFD_TIMER_ABSTIME */, reinterpret_cast<long>(at),
                  0);
    return;
  }
  if (deadline <= 0) kill_group_and_leave();
  if (timer < 0) {
    timer =
        raw_syscall(SYS_timerfd_create, CLOCK_BOOTTIME, 02004000 /* TFD_CLOEXEC | TFD_NONBLOCK */);
  }
  if (timer < 0) kill_group_and_leave();
  at[2] = static_cast<long>(deadline / 1'000'000'000);
  at[3] = static_cast<long>(deadline % 1'000'000'000);
  if (raw_syscall(SYS_timerfd_settime, timer, 1, reinterpret_cast<long>(at), 0) != 0) {
    kill_group_and_leave();
  }
}

// The loop, with the tether on kTetherFd, signals ignored and the process leading its own group.
// Starts without a deadline: the first one arrives as a message.
[[noreturn]] inline void watch() {
  constexpr long kEintr = -4;
  constexpr long kEagain = -11;
  constexpr long kMsgDontwait = 0x40;
  constexpr short kPollin = 0x001;
  struct PollFd {
    int fd;
    short events;
    short revents;
  };
  long timer = -1;
  for (;;) {
    PollFd fds[2] = {{kTetherFd, kPollin, 0}, {static_cast<int>(timer), kPollin, 0}};
    const long polled =
        raw_syscall(SYS_ppoll, reinterpret_cast<long>(fds), timer >= 0 ? 2 : 1, 0, 0, 0);
    if (polled == kEintr) continue;
    if (polled < 0) kill_group_and_leave();
    // Messages first: a deadline moved on just before the old one passed re-arms the timer
    // (which clears its expiry) before the timer is looked at.
    if (fds[0].revents != 0) {
      std::int64_t message = 0;
      const long n = raw_syscall(SYS_recvfrom, kTetherFd, reinterpret_cast<long>(&message),
                                 sizeof message, kMsgDontwait, 0);
      if (n == kEintr || n == kEagain) continue;
      // End of file without the release message: whoever started the group is gone.
      if (n != static_cast<long>(sizeof message)) kill_group_and_leave();
      if (message == kRelease) leave();
      arm(timer, message);
      continue;
    }
    std::uint64_t expirations = 0;
    if (timer >= 0 && raw_syscall(SYS_read, timer, reinterpret_cast<long>(&expirations),
                                  sizeof expirations) > 0) {
      kill_group_and_leave();
    }
  }
}

}  // namespace vrel::base::process::group_watcher
