#include "interface/py/interrupt.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "base/ctrl_c.h"
#include "base/unique_fd.h"

namespace vrel::interface::py {
namespace {

namespace pb = pybind11;

// Whether Python would run a handler for Ctrl-C during this call: only its main thread (of its
// main interpreter) runs them, and only while SIGINT has one (a program that ignores SIGINT or
// left it to its default keeps that). Runs no bytecode: a Ctrl-C marked before the call stays
// marked until the watch is in place, and is handed over then.
bool python_handles_ctrl_c() {
  struct sigaction now {};
  if (::sigaction(SIGINT, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) == 0 &&
      (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) {
    return false;
  }
  return _PyOS_IsMainThread() != 0;
}

// Starts `work` on a thread that takes no SIGINT, so the signal lands on the watching thread and
// never interrupts the work's own waits; its pools inherit the mask. Not joinable when no thread
// could be had.
std::thread start_without_sigint(std::function<void()> work) {
  sigset_t sigint, previous;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &sigint, &previous);
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    // None to be had: the caller runs the work itself.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

void hand_over_marked_signals() {
  if (PyErr_CheckSignals() != 0) throw pb::error_already_set();
}

void run_watching_ctrl_c(const std::function<void(std::stop_token)>& work) {
  if (!python_handles_ctrl_c()) {
    work({});
    return;
  }
  std::optional<base::CtrlCWatch> watch(std::in_place, base::CtrlCWatch::Signals::kInterrupt);
  // Before any work starts: a handler that raises ends the call here, the watch going as it
  // unwinds.
  hand_over_marked_signals();
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_source stop;
  std::exception_ptr failure;
  std::thread worker;
  if (watch->watching() && done.valid()) {
    worker = start_without_sigint([&] {
      try {
        work(stop.get_token());
      } catch (...) {
        failure = std::current_exception();
      }
      const std::uint64_t one = 1;
      (void)!::write(done.get(), &one, sizeof one);
    });
  }
  if (!worker.joinable()) {
    // Nothing to watch with: SIGINT goes back to Python's handler before the work begins, and
    // one that came meanwhile is Python's to handle once the call returns.
    if (watch->finish()) PyErr_SetInterruptEx(SIGINT);
    watch.reset();
    work({});
    return;
  }

  bool raised = false;
  for (;;) {
    pollfd fds[2] = {{done.get(), POLLIN, 0}, {watch->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing left to watch with: the work is waited for, and a stop already asked for stands.
      break;
    }
    if ((fds[1].revents & POLLIN) != 0 && watch->take() && !raised) {
      PyErr_SetInterruptEx(SIGINT);
      if (PyErr_CheckSignals() != 0) {
        raised = true;
        stop.request_stop();
      }
    }
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  worker.join();
  // A Ctrl-C that came as the work ended is handled once the call has returned, as Python would;
  // Python's handler goes back before the flag is read, so one that comes in between is not lost.
  const bool late = watch->finish();
  watch.reset();
  if (raised) throw pb::error_already_set();
  if (late) PyErr_SetInterruptEx(SIGINT);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vrel::interface::py
