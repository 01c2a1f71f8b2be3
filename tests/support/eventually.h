// eventually: how a test waits for an effect it cannot be told about (a child gone, a thread
// started, a request arrived). It polls `done` on the calling thread until it holds, under a
// watchdog far beyond any wait on a loaded machine, so a fault fails the test instead of hanging
// it.
#pragma once

#include <functional>

namespace vrel::testing {

// True once `done` holds; false when it still does not after a minute.
[[nodiscard]] bool eventually(const std::function<bool()>& done);

}  // namespace vrel::testing
