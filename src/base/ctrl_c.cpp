#include "base/ctrl_c.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

namespace vrel::base {
namespace {

// The self-pipe lives for the whole process, so a handler still running on another thread while
// a watch ends never writes into a descriptor that was closed and reused.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
std::atomic<bool> g_active{false};

bool make_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  });
  return g_pipe[0] >= 0;
}

void drain_pipe() {
  char buffer[64];
  while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

// What a watched signal does, whether it reaches the handler or StopOnSignal's thread reads it.
// Async-signal-safe: lock-free atomics and write(2) only.
void note_signal(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  g_interrupted.store(true);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
}

extern "C" void on_sigint(int signal) {
  const int saved = errno;
  note_signal(signal);
  errno = saved;
}

// The signals a watch may take, in the order of CtrlCWatch's arrays.
struct Watched {
  int signal;
  // Watched by a watch of Ctrl-C alone too.
  bool interrupt;
  // Left alone while the process ignores it: an ignored hangup (nohup) is meant to pass
  // unnoticed. SIGINT and SIGTERM are taken even then, since serve must still stop at them.
  bool ignored_stays;
};
constexpr Watched kWatched[] = {
    {SIGINT, true, false},
    {SIGTERM, false, false},
    {SIGHUP, false, true},
};

// Every signal a watch may take, for the masks of SigintBlock and StopOnSignal's thread.
sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const Watched& w : kWatched) sigaddset(&set, w.signal);
  return set;
}

// Puts `previous` back for `signal` while our handler is still the one installed.
void put_back(int signal, const struct sigaction& previous) {
  struct sigaction now {};
  if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != on_sigint) return;
  ::sigaction(signal, &previous, nullptr);
}

// Whether the process ignores `signal` now.
bool ignored(int signal) {
  struct sigaction now {};
  return ::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

CtrlCWatch::CtrlCWatch(Signals signals) {
  static_assert(std::size(kWatched) == kSignals);
  if (g_active.exchange(true)) return;
  if (!make_pipe()) {
    g_active = false;
    return;
  }
  drain_pipe();
  g_interrupted = false;
  g_signal = 0;
  g_write_fd = g_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // Other threads' system calls go on undisturbed when the signal lands on them.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignals; ++i) {
    const Watched& w = kWatched[i];
    if (signals == Signals::kInterrupt && !w.interrupt) continue;
    if (w.ignored_stays && ignored(w.signal)) continue;
    if (::sigaction(w.signal, &action, &previous_[i]) != 0) {
      put_back_all();
      g_write_fd = -1;
      g_active = false;
      return;
    }
    installed_[i] = true;
  }
  watching_ = true;
}

CtrlCWatch::~CtrlCWatch() { (void)finish(); }

void CtrlCWatch::put_back_all() {
  for (int i = kSignals - 1; i >= 0; --i) {
    if (installed_[i]) put_back(kWatched[i].signal, previous_[i]);
    installed_[i] = false;
  }
}

bool CtrlCWatch::finish() {
  if (!watching_) return false;
  put_back_all();
  // Read once no signal can reach on_sigint any more, and before another watch may reset it.
  const bool came = g_interrupted.exchange(false);
  drain_pipe();
  g_write_fd = -1;
  watching_ = false;
  g_active = false;
  return came;
}

sigset_t CtrlCWatch::installed() const {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < kSignals; ++i) {
    if (installed_[i]) sigaddset(&set, kWatched[i].signal);
  }
  return set;
}

bool CtrlCWatch::interrupted() const { return !watching_ || g_interrupted.load(); }

int CtrlCWatch::signal_number() const { return watching_ ? g_signal.load() : 0; }

void CtrlCWatch::wait() const {
  while (!interrupted()) {
    pollfd fd{g_pipe[0], POLLIN, 0};
    // EINTR and stray wake-ups just go round again; the flag decides.
    if (::poll(&fd, 1, -1) > 0) drain_pipe();
  }
}

int CtrlCWatch::fd() const { return watching_ ? g_pipe[0] : -1; }

bool CtrlCWatch::take() {
  if (!watching_) return false;
  // Drained first: a signal that lands between the two is taken with this one, and its byte at
  // worst wakes the caller once more for nothing.
  drain_pipe();
  return g_interrupted.exchange(false);
}

SigintBlock::SigintBlock() { block(); }

SigintBlock::~SigintBlock() { restore(); }

void SigintBlock::block() {
  const sigset_t stops = watched_set();
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

void SigintBlock::restore() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

StopOnSignal::StopOnSignal() {
  if (!watch_.watching() || ::pipe2(done_, O_CLOEXEC) != 0) return;
  // Only the signals the watch took: an ignored hangup must stay ignored, not be read here.
  const sigset_t taken = watch_.installed();
  queued_ = UniqueFd(::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!queued_.valid()) return;
  try {
    thread_ = std::thread([this] { wait_for_signal(); });
  } catch (const std::system_error&) {
    // No thread: a signal is then seen in wait().
  }
}

StopOnSignal::~StopOnSignal() {
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(done_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : done_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopOnSignal::wait() {
  if (!watch_.watching()) {
    // Nothing can end the run later: it ends now.
    source_.request_stop();
    return;
  }
  if (thread_.joinable()) {
    // The thread ends at the first signal alone until the object goes.
    thread_.join();
    return;
  }
  blocked_.lifted([&] { watch_.wait(); });
  source_.request_stop();
}

void StopOnSignal::wait_for_signal() {
  // This thread keeps the signals blocked, as the one that made the block does. A signal sent to
  // the process waits in its queue, and is read here from the signalfd rather than run through a
  // handler; one that lands on a thread of the host that lets it in reaches the watch's handler,
  // whose pipe is watched too.
  while (!watch_.interrupted()) {
    pollfd fds[3] = {{g_pipe[0], POLLIN, 0}, {queued_.get(), POLLIN, 0}, {done_[0], POLLIN, 0}};
    // EINTR and stray wake-ups just go round again; the flag decides.
    if (::poll(fds, 3, -1) <= 0) continue;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) drain_pipe();
    signalfd_siginfo info{};
    if (fds[1].revents != 0 && ::read(queued_.get(), &info, sizeof info) == sizeof info) {
      note_signal(static_cast<int>(info.ssi_signo));
    }
  }
  // Later signals wait in the queue until the block ends, and are then swallowed by the watch.
  if (watch_.interrupted()) source_.request_stop();
}

}  // namespace vrel::base
