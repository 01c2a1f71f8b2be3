// The group watcher as a program of its own, so that starting one costs a spawn, not a fork of
// the (large, many-threaded) process that watches its steps. Built freestanding: no C library, no
// C++ runtime, no start files; GroupWatch runs it from a copy in memory (image.h).
//
// GroupWatch starts it with the tether on descriptor 3, the standard streams on /dev/null,
// nothing else open, every signal blocked, and leading a new process group.
#include "base/process/group_watcher/watch_loop.h"

namespace watcher = vrel::base::process::group_watcher;

extern "C"
    [[noreturn]]
#if defined(__x86_64__)
    // The kernel enters with the stack 16-byte aligned, not as a call would leave it.
    __attribute__((force_align_arg_pointer))
#endif
    void
    _start() {
  watcher::ignore_signals();
  // The descriptor that named this program to exec, and anything else above the tether.
  watcher::raw_syscall(SYS_close_range, watcher::kTetherFd + 1, ~0U, 0);
  watcher::watch();
}
