// Ctrl-C (and, for serve, SIGTERM, with which service managers and containers stop a daemon, and
// SIGHUP, which a closed terminal or ssh session sends) taken over by the library for the length
// of a call. While a CtrlCWatch lives, the watched signals set a process-wide flag and write one
// byte into a self-pipe that wait() polls, instead of reaching the handlers that were there before
// (in the Python host SIGINT would raise KeyboardInterrupt only once the call has returned, and
// SIGTERM or SIGHUP would end the process with its children orphaned and its locks left behind).
// SigintBlock keeps the three signals off the calling thread, and so off every thread started
// meanwhile, which inherits the mask. One watch per process at a time; both are owned by the
// thread that made them.
#pragma once

#include <signal.h>

#include <stop_token>
#include <thread>

namespace vrel::base {

class CtrlCWatch {
 public:
  enum class Signals {
    kInterrupt,  // SIGINT only
    // SIGINT, SIGTERM and SIGHUP alike; a hangup that the process ignores (started under nohup,
    // to outlive its terminal) stays ignored.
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
  // Whether a signal came since the last take(), forgetting it: a later one is seen afresh.
  bool take();
  // Puts back the handlers as the destructor does, then tells whether a signal came since the
  // last take(). In that order no signal is lost at the end of a watch: one that came before the
  // handlers went back is in the answer, one after reaches them. Ends the watch (watching() is
  // false afterwards); destroy any SigintBlock of this thread first, as for the destructor.
  bool finish();

 private:
  bool watching_ = false;
  bool terminate_ = false;
  bool hangup_ = false;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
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

// A stop request made as soon as the watch sees one of its signals, for the waits of serve's
// start-up that have no bound of their own (dbt compile may run as long as it likes), while its
// thread keeps the signals blocked. One thread of its own, the only one that lets the signals
// in, waits for them or for the end of the start-up; it starts nothing, blocks no other
// work and is joined when the object goes, so it never outlives the start-up. Without a watch
// that watches, or when no thread can be started, no stop is ever requested and a signal is seen
// once the start-up is over, when serve's thread lets the signals in. Owned by the thread that
// runs serve.
class StopOnSignal {
 public:
  explicit StopOnSignal(const CtrlCWatch& watch);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  void wait_for_signal(const CtrlCWatch& watch);

  std::stop_source source_;
  // Written once when the start-up is over; close-on-exec.
  int done_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vrel::base
