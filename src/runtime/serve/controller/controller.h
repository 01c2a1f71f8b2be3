// The serve controller: keeps one connected group of assets converged. It restores their
// readiness, starts evaluate and sync tasks within its limits, feeds their outcomes into its
// ServeState, writes the log rows and sends notifications, and on shutdown abandons its
// evaluations, waits for its syncs and saves readiness. run() blocks the thread that owns the
// controller, or turn() runs the same loop in steps on threads a caller shares among many
// controllers; abort() and wake() may be called from any thread. The stores, the log store, the
// notifier and the shutdown signal are shared with the rest of the run.
#pragma once

#include <atomic>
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
#include "runtime/config/vrel_config.h"
#include "runtime/duration/duration.h"
#include "runtime/log/log_store.h"
#include "runtime/notify/notifier.h"
#include "runtime/serve/controller/connection_semaphores.h"
#include "runtime/serve/controller/controller_event.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/controller/notification_sender.h"
#include "runtime/serve/controller/shared_log_store.h"
#include "runtime/serve/controller/shutdown_signal.h"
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
  duration::Duration default_timeout = duration::Duration::from_secs(3600);
  reconciler::LockSettings lock;
  // Serve's state directory: the per-condition cache, the default evaluation cache and the
  // database of the lock rows live below it.
  std::filesystem::path state_dir;

  // The settings of a loaded configuration (its `vrelDir` as the state directory).
  static ControllerSettings from_config(const config::VrelConfig& config);
};

// Seams for tests; the defaults are the real ones.
struct ControllerHooks {
  // system_clock() when null.
  const base::Clock* clock = nullptr;
  // reconciler_bodies() when null.
  TaskBodies* bodies = nullptr;
  // Called on the controller's thread each time the loop is about to wait with no event queued,
  // with the instant its timer fires (none: no timer). Each call is one wake-up of the loop.
  std::function<void(std::optional<base::Clock::MonoTime> deadline)> on_idle;
};

struct ControllerArgs {
  ControllerInput input;
  BackendStores stores;
  // The run's log store; without one no evaluation or sync row is written.
  std::shared_ptr<SharedLogStore> log_store;
  // The run's notification sender; none: nothing is notified.
  std::shared_ptr<NotificationSender> notifications;
  ShutdownSignal shutdown;
  // The connection permits of the serve run, shared by all its controllers; none: the controller
  // keeps its own.
  std::shared_ptr<kind::connection::ConcurrencyLimits> limits;
  ControllerSettings settings;
  ControllerHooks hooks;
};

class Controller {
 public:
  explicit Controller(ControllerArgs args);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Stops and joins whatever task still runs (after an abnormal end of run()).
  ~Controller();

  // Runs until shutdown (the signal, or abort()), then drains and saves readiness. Call once.
  // Every failure inside is logged and the run goes on; the error type is for serve's sake.
  base::Result<void, error::ServeError> run();

  // Any thread, any time, also before run(): every running task is told to stop (sync steps are
  // killed with their process groups, warehouse calls and conditions give up, lock sleeps and
  // permit waits end) and run() shuts down at once; readiness is still saved.
  void abort();

  // Any thread: the loop reads its clock again. For a caller that moved a manual clock.
  void wake();

  // The queue, for a caller that runs the controller in turns and must hear of each post.
  ControllerQueue& queue() { return *queue_; }

  enum class TurnEnd {
    kWaiting,   // call turn() again once an event is posted or the deadline has come
    kDraining,  // shutdown has begun and waits for running syncs: call finish()
    kEnded,     // shut down, readiness saved
  };
  struct Turn {
    TurnEnd end = TurnEnd::kWaiting;
    // With kWaiting: when the timer fires; none: no timer.
    std::optional<base::Clock::MonoTime> deadline;
  };
  // The loop of run() without its wait, for a caller that runs many controllers on a few threads:
  // every queued event handled and every task that may start started. The first turn starts the
  // controller. Blocks only when shutdown abandons evaluations (each ends at once); a shutdown
  // with syncs running is left to finish(). One call at a time; instead of run(), never with it.
  Turn turn();
  // After kDraining: waits for the running syncs and saves readiness. Blocks; call once.
  void finish();

 private:
  void start();
  void handle(ControllerEvent& event);
  void spawn_evaluates();
  void spawn_syncs();
  void handle_evaluate_completion(EvaluateDone& done);
  void handle_sync_completion(state::SyncCompletion& completion);
  // The rows (and output files) of a sync that ran stages; a failure to write is a warning.
  void log_sync(const state::SyncCompletion& completion);
  // Abandons the evaluations, waits for the syncs (`left_over` may be the end of one) and saves
  // readiness.
  void shut_down(std::optional<ControllerEvent> left_over);
  std::shared_ptr<CancellableSemaphore> semaphore_of(const std::string& asset) const;
  void notify(notify::NotifyEvent event) const;

  ControllerArgs args_;
  const base::Clock* clock_;
  std::unique_ptr<ControllerQueue> queue_;
  state::ServeState state_;
  AssetMap assets_;
  SemaphoreMap semaphores_;
  bool started_ = false;
  // The event that ended turn()'s loop, for finish().
  std::optional<ControllerEvent> left_over_;
  // Declared after the queue: destroyed first, so no task thread outlives what it posts to.
  TaskLauncher launcher_;
  ShutdownSignal::Subscription shutdown_subscription_;
  // Requested when the drain begins; every sync task holds its token.
  std::stop_source draining_;
  std::atomic<bool> aborted_ = false;
};

// Builds a controller on the calling thread and runs it there.
base::Result<void, error::ServeError> run_controller(ControllerArgs args);

// Reads the flags of `assets` (the controller's own) into the state; a failure is a warning and
// the run starts with no readiness.
void restore_readiness(state::ServeState& state, storage::ReadinessStore& store,
                       std::span<const state::AssetEntry> assets);
// Writes the state's readiness flags, which are those of the controller's own assets only, so
// another controller's flags are never put back to what they were at the start; a failure is a
// warning.
void persist_readiness(const state::ServeState& state, storage::ReadinessStore& store);

}  // namespace vrel::runtime::serve::controller
