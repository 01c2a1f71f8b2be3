// RecordQueue: the calls to the suspended store that a controller's state asks for (a record read
// before a sync, a suspension written, a record cleared after a Ready evaluation), made as jobs of
// the run's readiness pool, never on a turn. One call of an asset at a time, in the order asked,
// so a clear and a write of one asset land in the order the state decided and a read sees every
// earlier write; calls of different assets go side by side. Each call takes the store's own
// request limit; its end is posted to the controller's queue as a RecordDone. A read serves a sync
// alone, so it ends at the controller's stop; a write or a clear was decided before the stop and
// still lands within the shutdown deadline (ShutdownDeadline::through_shutdown), as a lock's
// release does, so a suspension decided before the signal is there for the next run.
// Called from the controller's turns only; the jobs own what they use, so the queue may go before
// they end. Bound: a few calls of one asset wait at most, since the state asks for a write only
// after a sync, and a sync only once a read has come back after every earlier call of its asset;
// a call the pool refuses ends at once as failed.
#pragma once

#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread/worker_pool.h"
#include "runtime/serve/controller/controller_event.h"
#include "runtime/serve/controller/shutdown_deadline.h"
#include "runtime/serve/state/record_work.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

class RecordQueue {
 public:
  // `stop` is the controller's (its signal or abort), requested only once `shutdown` has its
  // deadline.
  RecordQueue(std::shared_ptr<storage::SuspendedStore> store,
              std::shared_ptr<ControllerQueue> queue, base::thread::WorkerPool* pool,
              std::stop_token stop, std::shared_ptr<const ShutdownDeadline> shutdown);

  // Starts `work` now, or once the calls asked before it for its asset have ended. A call that no
  // thread takes ends at once: its RecordDone (failed) is returned for the caller to hand to the
  // state, together with those of any later calls it unblocked and that were refused too.
  [[nodiscard]] std::vector<state::RecordDone> add(state::RecordWork work);
  // The call of `asset` whose RecordDone was posted has ended: its next call starts. Returns the
  // ends of calls refused by the pool, as add() does.
  [[nodiscard]] std::vector<state::RecordDone> ended(const std::string& asset);
  // Shutdown: every read not yet started is dropped (no sync starts any more), and the writes and
  // clears that waited behind one start. Returns the ends of calls refused by the pool, as add()
  // does.
  [[nodiscard]] std::vector<state::RecordDone> drop_reads();
  // No call is under way or waiting.
  bool idle() const { return calls_.empty(); }

 private:
  // Starts calls of `asset` until one is under way or none waits; the refused ones go to `done`.
  void start_next(const std::string& asset, std::vector<state::RecordDone>& done);

  std::shared_ptr<storage::SuspendedStore> store_;
  std::shared_ptr<ControllerQueue> queue_;
  base::thread::WorkerPool* pool_;
  std::stop_token stop_;
  std::shared_ptr<const ShutdownDeadline> shutdown_;
  struct Calls {
    bool running = false;
    std::deque<state::RecordWork> waiting;
  };
  // Assets with a call under way or waiting.
  std::unordered_map<std::string, Calls> calls_;
};

}  // namespace vrel::runtime::serve::controller
