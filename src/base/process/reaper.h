// The reaper: one process-wide thread that takes over children whose callers gave up on them,
// drains and drops their piped output and reaps them when they end, so no zombie stays.
// adopt is thread-safe; it waits for our own pids only, never for any child (-1).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "base/unique_fd.h"

namespace vrel::base::process {

// Hands over a running child and the read ends of its output pipes (and a piped stdin, which is
// closed). The reaper thread starts on first use and lives until the process ends.
void reaper_adopt(pid_t pid, std::vector<UniqueFd> fds);

// A descriptor that becomes readable when our child `pid` ends, or -1 where the kernel has none.
int open_pidfd(pid_t pid);

// Children handed over and not yet reaped; lets tests observe that a child was collected.
std::size_t reaper_pending();

}  // namespace vrel::base::process
