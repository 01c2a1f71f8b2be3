// Ctrl-C (and, for serve, SIGTERM, with which service managers and containers stop a daemon, and
// SIGHUP, which a closed terminal or ssh session sends) taken over by the library for the length
// of a call. While a CtrlCWatch lives, the watched signals set a process-wide flag and write one
// byte into a self-pipe that wait() polls, instead of reaching the handlers that were there before
// (in the Python host SIGINT would raise KeyboardInterrupt only once the call has returned, and
// SIGTERM or SIGHUP would end the process with its children orphaned and its locks left behind).
// SigintBlock keeps the three signals off the calling thread, and so off every thread started
// meanwhile, which inherits the mask. StopOnSignal joins the two for the whole of serve and turns
// the first signal into a stop request. One watch per process at a time; each is owned by the
// thread that made it.
#pragma once

#include <signal.h>

#include <stop_token>
#include <thread>

#include "base/unique_fd.h"

namespace vrel::base {

class CtrlCWatch {
 public:
  enum class Signals {
    kInterrupt,  // SIGINT only
    // SIGINT, SIGTERM and SIGHUP alike; a hangup that the process ignores (started under nohup,
    // to outlive its terminal) stays ignored. SIGINT and SIGTERM are taken even when ignored: a
    // background job of a non-interactive shell starts with SIGINT ignored, and serve must still
    // stop at it.
    kInterruptAndTerminate,
  };

  // Installs the handler. When that cannot be done (no pipe, a failed sigaction, another watch
  // already active), watching() is false and the watch counts Ctrl-C as given, so a caller that
  // waits for it (serve) goes on at once.
  explicit CtrlCWatch(Signals signals = Signals::kInterruptAndTerminate);
  // Puts back the handlers that were there before, unless something installed another one
  // meanwhile (a Python handler that calls signal.signal), which is then left alone. Destroy any
  // SigintBlock of this thread first: a signal that was held back by it then still lands here and
  // is swallowed.
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;

  bool watching() const { return watching_; }
  // True once a watched signal came (one before the first wait() is remembered), or when
  // nothing is watched.
  bool interrupted() const;
  // The first of the watched signals that came, or 0 (none yet, or nothing watched).
  int signal_number() const;
  // Blocks until interrupted() holds. The signals must reach some thread meanwhile: call it with
  // the calling thread's mask not blocking them.
  void wait() const;

  // Readable (POLLIN) once a signal has come since the last take(); for a caller that waits for
  // other things too. -1 when nothing is watched.
  int fd() const;
  // The signals whose handlers this watch installed.
  sigset_t installed() const;
  // Whether a signal came since the last take(), forgetting it: a later one is seen afresh.
  bool take();
  // Puts back the handlers as the destructor does, then tells whether a signal came since the
  // last take(). In that order no signal is lost at the end of a watch: one that came before the
  // handlers went back is in the answer, one after reaches them. Ends the watch (watching() is
  // false afterwards); destroy any SigintBlock of this thread first, as for the destructor.
  bool finish();

 private:
  // SIGINT, SIGTERM, SIGHUP.
  static constexpr int kSignals = 3;

  // Puts back the handler of every signal this watch installed, last first.
  void put_back_all();

  bool watching_ = false;
  // Per signal, in the order above: whether this watch installed its handler, and the one before.
  bool installed_[kSignals] = {};
  struct sigaction previous_[kSignals] = {};
};

class SigintBlock {
 public:
  // Adds SIGINT, SIGTERM and SIGHUP to the calling thread's blocked set.
  SigintBlock();
  // Puts back the thread's mask as it was; a signal held back meanwhile is delivered then.
  ~SigintBlock();
  SigintBlock(const SigintBlock&) = delete;
  SigintBlock& operator=(const SigintBlock&) = delete;

  // Runs `work` with the thread's earlier mask back in place, then blocks the signals again.
  template <class F>
  void lifted(F&& work) {
    restore();
    work();
    block();
  }

 private:
  void block();
  void restore();
  sigset_t previous_{};
};

// StopOnSignal: serve's one path from SIGINT, SIGTERM or SIGHUP to its stop, for the whole of the
// call. It watches the three signals (a CtrlCWatch of kInterruptAndTerminate), keeps them off the
// calling thread and so off every thread started meanwhile, which inherits the mask (a
// SigintBlock), and takes them on one thread of its own, which turns the first into a stop request.
// That thread keeps them blocked too and reads them from a signalfd of the signals the watch took,
// so no handler runs on it; one that lands on a thread the host started before, which may let it
// in, reaches the watch's handler, whose pipe the thread watches as well. The waits of the start-up
// that have no bound of their own (dbt compile may run as long as it likes) end at the token, and
// what the signal must do at once is a callback on the token (std::stop_callback), which runs on
// that thread, the moment the signal comes, before anything else wakes. Later signals are held back
// until the object goes, and then swallowed by the watch, whose handlers go back last, after every
// join of the call.
//
// The thread starts nothing, blocks no other work and is joined when the object goes, so it never
// outlives the call. Without a watch that watches, no stop is requested until wait(), which
// requests it at once. When no signalfd or thread can be had, no stop is requested until a signal
// is seen in wait(), which lets the signals in on the calling thread and requests the stop there.
// Owned by the thread that runs serve; one per process at a time, as for CtrlCWatch.
class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  bool watching() const { return watch_.watching(); }
  // Stopped at the first signal.
  std::stop_token token() const { return source_.get_token(); }
  // The first signal that came, or 0 (none yet, or nothing watched).
  int signal_number() const { return watch_.signal_number(); }
  // Blocks until the first signal came (at once for one that came before) and the token is
  // stopped, its callbacks run; when nothing is watched, stops the token at once.
  void wait();

 private:
  void wait_for_signal();

  // First: its handlers go back last, once the mask is restored and the thread joined.
  CtrlCWatch watch_;
  SigintBlock blocked_;
  std::stop_source source_;
  // Written once when the object goes; close-on-exec.
  int done_[2] = {-1, -1};
  // A signalfd of the watched signals, read by the thread.
  UniqueFd queued_;
  std::thread thread_;
};

}  // namespace vrel::base
