// eventually: how a test waits for an effect it cannot be told about (a child gone, a thread
// started, a request arrived). It polls `done` on the calling thread until it holds, under a
// watchdog far beyond any wait on a loaded machine, so a fault fails the test instead of hanging
// it.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vrel::testing {

// True once `done` holds; false when it still does not after a minute.
[[nodiscard]] bool eventually(const std::function<bool()>& done);

// The process is gone, or dead and waiting for a parent that may never reap it (an orphan in a
// container whose first process does not reap).
bool process_ended(pid_t pid);

}  // namespace vrel::testing
