/*
 * Runs one controller's run() on its own thread and records how it ended in end_, under mutex_,
 * for wait_for() and join() to read.
 */
#include "runtime/serve/controller/controller_thread.h"

#include <system_error>
#include <utility>

namespace vrel::runtime::serve::controller {

ControllerThread::ControllerThread(ControllerArgs args) : controller_(std::move(args)) {}

base::Result<std::unique_ptr<ControllerThread>, std::string> ControllerThread::start(
    ControllerArgs args) {
  std::unique_ptr<ControllerThread> running(new ControllerThread(std::move(args)));
  ControllerThread* self = running.get();
  try {
    // self stays valid because the destructor and join() join this thread before the object goes.
    running->thread_ = std::thread([self] {
      ControllerEnd end;
      try {
        auto ran = self->controller_.run();
        if (!ran.ok()) end = std::move(ran).error();
      } catch (...) {
        end = state::current_exception_end();
      }
      {
        std::lock_guard lock(self->mutex_);
        // Set under the mutex before the notify, so a waiter's predicate cannot miss it.
        self->end_ = std::move(end);
      }
      self->ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    return base::Err{std::string(e.what())};
  }
  return running;
}

ControllerThread::~ControllerThread() {
  if (!thread_.joinable()) return;
  controller_.abort();
  thread_.join();
}

bool ControllerThread::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [this] { return end_.has_value(); });
}

void ControllerThread::abort() { controller_.abort(); }

void ControllerThread::wake() { controller_.wake(); }

ControllerEnd ControllerThread::join() {
  // After the join end_ is final.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return end_ ? std::move(*end_) : ControllerEnd{};
}

}  // namespace vrel::runtime::serve::controller
