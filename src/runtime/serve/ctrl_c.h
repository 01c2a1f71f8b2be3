// Serve's own handling of Ctrl-C. While a CtrlCWatch lives, SIGINT sets a process-wide flag and
// writes one byte into a self-pipe that wait() polls, instead of reaching the handler that was
// there before (in the Python host that one would raise KeyboardInterrupt). SigintBlock keeps
// SIGINT off the calling thread, and so off every thread started meanwhile, which inherits the
// mask. One watch per process at a time; both are owned by the thread that runs serve.
#pragma once

#include <signal.h>

namespace vrel::runtime::serve {

class CtrlCWatch {
 public:
  // Installs the handler. When that cannot be done (no pipe, a failed sigaction, another watch
  // already active), watching() is false and the watch counts Ctrl-C as given, so serve shuts
  // down as soon as it has started.
  CtrlCWatch();
  // Puts back the handler that was there before. Destroy any SigintBlock of this thread first:
  // a Ctrl-C that was held back by it then still lands here and is swallowed.
  ~CtrlCWatch();
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;

  bool watching() const { return watching_; }
  // True once Ctrl-C came (a Ctrl-C before the first wait() is remembered), or when nothing is
  // watched.
  bool interrupted() const;
  // Blocks until interrupted() holds. SIGINT must reach some thread meanwhile: call it with the
  // calling thread's SIGINT not blocked.
  void wait() const;

 private:
  bool watching_ = false;
  struct sigaction previous_ {};
};

class SigintBlock {
 public:
  // Adds SIGINT to the calling thread's blocked set.
  SigintBlock();
  // Puts back the thread's mask as it was; a SIGINT held back meanwhile is delivered then.
  ~SigintBlock();
  SigintBlock(const SigintBlock&) = delete;
  SigintBlock& operator=(const SigintBlock&) = delete;

  // Runs `work` with the thread's earlier mask back in place, then blocks SIGINT again.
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

}  // namespace vrel::runtime::serve
