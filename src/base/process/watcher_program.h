// The group watcher program: its sealed memory file, made once per process and kept open for
// every watcher spawned from it, and the spawn itself. Thread-safe.
//
// Where the program cannot run (it is not built for this architecture, its memory file cannot be
// made, written or sealed, /proc is missing or exec refuses the file), every watcher is a forked
// copy of this process instead, which is slow with many steps at once: the first time that
// happens, one warning (log target vrel_core::base::process) names the reason.
#pragma once

#include <sys/types.h>

namespace vrel::base::process {

// Starts the watcher program with `tether` as its descriptor 3, the standard streams on
// /dev/null, nothing else open, every signal blocked (it ignores them itself), leading a new
// process group. Returns its pid; 0 when the program cannot run here (the caller forks its
// watcher instead); -errno when processes, memory or descriptors ran short, which a fork would
// meet too.
pid_t spawn_watcher_program(int tether);

// memfd_create(2) as the memory file is made with: a descriptor, or -errno.
using MemfdCreate = int (*)(const char* name, unsigned flags);
// For tests only: the next spawn makes the memory file anew with `create` (memfd_create(2) when
// null), forgetting the earlier file, failure and warning. A `create` that fails makes every
// later watcher a forked copy. Not while watchers are being started.
void set_memfd_create_for_testing(MemfdCreate create);

}  // namespace vrel::base::process
