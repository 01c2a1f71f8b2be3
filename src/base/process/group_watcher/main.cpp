// The group watcher as a program of its own, so that starting one costs a spawn, not a fork of
// the (large, many-threaded) process that watches its steps. Built freestanding: no C library, no
// C++ runtime, no start files; GroupWatch runs it from a copy in memory (image.h).
//
// GroupWatch starts it with the tether on descriptor 3, the standard streams on /dev/null,
// nothing else open, every signal blocked, and leading a new process group.
#include <cstdint>

#include "base/process/group_watcher/watch_loop.h"

namespace watcher = vrel::base::process::group_watcher;

namespace {

// The kernel's own form of struct sigaction on x86-64 and AArch64, as rt_sigaction takes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Ignores every signal that can be ignored, then unblocks them: a job runner that signals the
// group it started us in does not take the watcher down and leave its group behind.
void ignore_signals() {
  const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
  for (long sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      watcher::system_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&ignore), 0,
                           sizeof ignore.mask);
    }
  }
  const std::uint64_t none = 0;
  watcher::system_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
                       sizeof none);
}

}  // namespace

extern "C"
    [[noreturn]]
#if defined(__x86_64__)
    // The kernel enters with the stack 16-byte aligned, not as a call would leave it.
    __attribute__((force_align_arg_pointer))
#endif
    void
    _start() {
  ignore_signals();
  // The descriptor that named this program to exec, and anything else above the tether.
  watcher::system_call(SYS_close_range, watcher::kTetherFd + 1, ~0U, 0);
  watcher::name_process();
  watcher::watch();
}
