// ControllerThread: one controller running on a thread of its own, as serve starts each of its
// controllers: serve may wait for its end with a time limit, abort it, and join it to learn how it
// ended. Owned and called by one thread (serve's); abort() is the only call that may come from
// elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "runtime/serve/controller/controller.h"

namespace vrel::runtime::serve::controller {

// How a controller's run ended: success, its ServeError, or an exception out of its loop
// (the text of the exception).
using ControllerEnd = std::variant<std::monostate, error::ServeError, state::AbnormalEnd>;

class ControllerThread {
 public:
  // Builds the controller and starts run() on a new thread. The thread inherits the caller's
  // signal mask (serve blocks SIGINT and SIGTERM before it starts controllers), as do the task
  // threads the controller starts. Fails only when no thread can be made.
  static base::Result<std::unique_ptr<ControllerThread>, std::string> start(ControllerArgs args);

  ControllerThread(const ControllerThread&) = delete;
  ControllerThread& operator=(const ControllerThread&) = delete;
  // Aborts and joins a controller that was not joined.
  ~ControllerThread();

  // True once run() has returned (or thrown); waits at most `timeout` for it.
  bool wait_for(std::chrono::nanoseconds timeout);
  // Controller::abort(); the run then ends after its sync tasks have stopped.
  void abort();
  // Controller::wake().
  void wake();
  // Waits for the end without limit and tells how it ended; call once.
  ControllerEnd join();

 private:
  explicit ControllerThread(ControllerArgs args);

  Controller controller_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<ControllerEnd> end_;
  std::thread thread_;
};

}  // namespace vrel::runtime::serve::controller
