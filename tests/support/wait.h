// Waiting on observable effects instead of on time: a condition polled under a generous
// watchdog, and whether a process has ended. Any thread.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vrel::testing {

// True once `done` holds; false after a minute, so that a fault fails instead of hanging.
bool eventually(const std::function<bool()>& done);

// The process is gone, or dead and waiting for a parent that may never reap it (an orphan in a
// container whose first process does not reap).
bool process_ended(pid_t pid);

}  // namespace vrel::testing
