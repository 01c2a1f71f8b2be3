// The serve controller: keeps one connected group of assets converged. It restores their
// readiness, starts evaluate and sync tasks within its limits, feeds their outcomes into its
// ServeState and sends notifications, and on shutdown abandons its evaluations, waits for its
// syncs' steps and saves readiness. It runs in turns on a ControllerPool's threads, one turn at a
// time; a turn decides and starts work and never waits for a task, a permit, the log database or
// a store: the start-up read of its flags and suspension records, the calls its state asks of the
// suspended store (RecordQueue) and the readiness save all run on the run's readiness pool
// (TaskPools::readiness), and their ends come back as events. Every call it makes to a store ends
// at its stop (the run's signal or abort()); its start-up read is given up once the run's stores
// have answered nothing for a while (StoreSilence), and at shutdown its lock releases and its
// readiness save share one deadline (ShutdownDeadline). Threads: none of its own. abort() and
// wake() may be called from any thread. The stores, the log store, the pools, the notifier and
// the shutdown signal are shared with the rest of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "runtime/config/defaults.h"
#include "runtime/config/vrel_config.h"
#include "runtime/duration/duration.h"
#include "runtime/log/shared_log_store.h"
#include "runtime/notify/notification_sender.h"
#include "runtime/notify/notifier.h"
#include "runtime/serve/controller/connection_semaphores.h"
#include "runtime/serve/controller/controller_event.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/controller/record_queue.h"
#include "runtime/serve/controller/shutdown_deadline.h"
#include "runtime/serve/controller/shutdown_release_lock.h"
#include "runtime/serve/controller/shutdown_signal.h"
#include "runtime/serve/controller/startup_read.h"
#include "runtime/serve/controller/task_launcher.h"
#include "runtime/serve/error/serve_error.h"
#include "runtime/serve/reconciler/lock_log.h"
#include "runtime/serve/state/serve_state.h"

namespace vrel::runtime::serve::controller {

struct ControllerSettings {
  // Running evaluate and sync tasks of this controller at most; none means no limit.
  std::optional<std::uint64_t> max_evaluate_concurrency;
  std::optional<std::uint64_t> max_sync_concurrency;
  // For connecting, for conditions and for sync steps without a timeout of their own.
  duration::Duration default_timeout =
      duration::Duration::from_secs(config::kDefaultTimeoutSeconds);
  reconciler::LockSettings lock;
  // Serve's state directory: the per-condition cache, the default evaluation cache and the
  // database of the lock rows live below it.
  std::filesystem::path state_dir;
  // The limit and the cap of the shutdown deadline that the controller's lock releases, record
  // writes and readiness save share (see ShutdownDeadline): the cap is the configuration's grace
  // period when it sets one.
  std::chrono::nanoseconds shutdown_store_limit = kShutdownStoreLimit;
  std::chrono::nanoseconds shutdown_store_cap = kShutdownStoreCap;

  // The settings of a loaded configuration (its `vrelDir` as the state directory).
  static ControllerSettings from_config(const config::VrelConfig& config);
};

// The configuration's grace period (`terminationGracePeriodSeconds`); lengths beyond what a wait
// can hold count as none.
std::optional<std::chrono::seconds> grace_period(const config::VrelConfig& config);

// Seams for tests; the defaults are the real ones.
struct ControllerHooks {
  // system_clock() when null.
  const base::Clock* clock = nullptr;
  // reconciler_bodies() when null.
  TaskBodies* bodies = nullptr;
  // Called at the end of each turn that leaves the controller waiting with no event queued, with
  // the instant its timer fires (none: no timer), once its readiness restore is over. Each call
  // is one wake-up of the controller.
  std::function<void(std::optional<base::Clock::MonoTime> deadline)> on_idle;
};

struct ControllerArgs {
  ControllerInput input;
  BackendStores stores;
  // The run's log store; without one no evaluation, sync or lock row is written.
  std::shared_ptr<log::SharedLogStore> log_store;
  // The run's task pools; required.
  TaskPools pools;
  // The run's notification sender; none: nothing is notified.
  std::shared_ptr<notify::NotificationSender> notifications;
  ShutdownSignal shutdown;
  // The connection permits of the serve run, shared by all its controllers; none: the controller
  // keeps its own.
  std::shared_ptr<kind::connection::ConcurrencyLimits> limits;
  // The run's StoreSilence, shared by all its controllers: the start-up read is given up once the
  // stores have answered none of the run's start-up reads for its limit, on the controller's
  // clock. None: only the stop ends it.
  std::shared_ptr<StoreSilence> restore_silence;
  ControllerSettings settings;
  ControllerHooks hooks;
};

class Controller {
 public:
  explicit Controller(ControllerArgs args);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Tells whatever task still runs to stop; waits for none (they own what they touch, the
  // readiness save included).
  ~Controller();

  // Any thread, any time, also before the first turn: every running task is told to stop (sync
  // steps are killed with their process groups, warehouse calls and conditions give up, permit
  // waits end, no lock attempt is made), a store call under way ends and the controller shuts
  // down; readiness is still saved, by the shutdown deadline (counted from the abort when it came
  // before the signal, and from the end of the steps it kills).
  void abort();

  // Any thread: the next turn reads its clock again. For a caller that moved a manual clock.
  void wake();

  // The queue, for the pool that runs the controller and must hear of each post.
  ControllerQueue& queue() { return *queue_; }

  enum class TurnEnd {
    kWaiting,  // call turn() again once an event is posted or the deadline has come
    kEnded,    // shut down: syncs ended, readiness saved or dropped
  };
  struct Turn {
    TurnEnd end = TurnEnd::kWaiting;
    // With kWaiting: when the timer fires; none: no timer.
    std::optional<base::Clock::MonoTime> deadline;
  };
  // Every queued event handled and every task that may start started; the first turn starts the
  // controller: its start-up read goes to the readiness pool, and its assets are taken in (and
  // evaluated) once the read is over, given up or refused a thread (unless it is already
  // stopping: then it reads and evaluates nothing). While the read runs, the turn's deadline is
  // when the run's stores will have been silent for the limit. Once shutdown has begun, turns only
  // take the ends of syncs (offering again the jobs of those that found no thread) and keep the
  // readiness of evaluations that ended before the signal; once no sync's steps may still run,
  // the readiness save starts on the readiness pool, side by side with the releases of the syncs'
  // locks, and the controller ends once both are over, and its calls to the suspended store under
  // way at the signal (which the stop ends) with them. Never waits for a task, a store call or
  // the save. One call at a time.
  Turn turn();

 private:
  void start();
  // The start-up read is queued on the readiness pool, its items side by side; ReadinessRestored
  // is posted when every call has ended. Refused by the pool, the controller starts with no
  // readiness, with a warning.
  void start_restore();
  // The run's stores have answered nothing for the limit while the read runs.
  bool restore_silent() const;
  // The read is given up: its calls under way are stopped, what it read is kept, with the warning
  // "readiness not restored in time, evaluating afresh" when a flag is left unread.
  void give_up_restore();
  // What was read (none: nothing counts) is put into the state, after the warning "failed to
  // restore readiness, starting fresh" when a call failed, with the line "restored readiness from
  // previous run", and the assets are taken in.
  void finish_restore(const StartupRead::Found* found);
  // The calls the state asked of the suspended store are handed to the record queue.
  void flush_record_work();
  void handle(ControllerEvent& event);
  void spawn_evaluates();
  void spawn_syncs();
  void handle_evaluate_completion(EvaluateDone& done);
  void handle_sync_completion(state::SyncCompletion& completion);
  // Shutdown begins: evaluations are abandoned and syncs waiting to retry their lock end.
  void begin_drain();
  // The readiness save is queued on the readiness pool, one call per flag that differs from what
  // the store holds, side by side, bounded by the shutdown deadline (a flag whose call found no
  // thread by then is dropped without a call); ReadinessSaved is posted when it is over. Refused
  // by the pool, it is dropped with the warning at once.
  void start_save();
  // The end of a sync during the drain: a failed one is logged; nothing else changes.
  void drain_sync_completion(const state::SyncCompletion& completion);
  std::optional<base::Clock::MonoTime> deadline() const;
  // The run's signal has been given, or this controller aborted, whether or not a turn has heard
  // of it yet.
  bool stopping() const;
  std::shared_ptr<CancellableSemaphore> semaphore_of(const std::string& asset) const;
  void notify(notify::NotifyEvent event) const;

  ControllerArgs args_;
  const base::Clock* clock_;
  std::shared_ptr<ControllerQueue> queue_;
  // Requested at the run's signal or at abort(): ends the controller's own store calls (the
  // start-up read, the suspended store's).
  std::stop_source stop_;
  // Ends the start-up read's calls: requested with stop_, and when the read is given up.
  std::stop_source restore_stop_;
  std::shared_ptr<StartupRead> restore_;
  // The flags the start-up read found: what the store holds as far as the controller knows, so
  // the save writes only the flags that differ.
  storage::ReadinessMap held_;
  // Shared with its sync lock and its tasks, which tell it when steps end.
  std::shared_ptr<ShutdownDeadline> shutdown_deadline_;
  state::ServeState state_;
  RecordQueue records_;
  AssetMap assets_;
  SemaphoreMap semaphores_;
  bool started_ = false;
  // Started, and waiting for the start-up read.
  bool restoring_ = false;
  bool shutdown_requested_ = false;
  bool draining_ = false;
  bool save_started_ = false;
  bool saved_ = false;
  bool ended_ = false;
  // The run's sync lock as this controller's syncs use it; null without one (a test's).
  std::shared_ptr<ShutdownReleaseLock> sync_lock_;
  TaskLauncher launcher_;
  // Declared after the launcher: ended first, so its callback never reaches a launcher gone.
  ShutdownSignal::Subscription shutdown_subscription_;
  std::atomic<bool> aborted_ = false;
};

}  // namespace vrel::runtime::serve::controller
