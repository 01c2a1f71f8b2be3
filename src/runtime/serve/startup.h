// Serve's start-up after compiling: the controller inputs read back from the compiled target, the
// notifier, store back-ends and log store that all controllers share, and the controllers started
// on a pool of threads. Called once, on serve's thread, in that order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread/fair_pool.h"
#include "base/thread/worker_pool.h"
#include "runtime/compile/load.h"
#include "runtime/config/vrel_config.h"
#include "runtime/notify/notification_sender.h"
#include "runtime/notify/notifier.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/controller/controller_pool.h"
#include "runtime/serve/controller/shutdown_signal.h"
#include "runtime/serve/error/serve_error.h"

namespace vrel::runtime::serve {

// The target of the start-up, Ctrl-C and final-export events.
inline constexpr std::string_view kLogTarget = "vrel_core::runtime::serve";

// One input per connected group of selected, readable assets, each with its evaluation-cache
// directory (`cache_dir`, else `<state>/cache/evaluate`), read through `target`, which holds the
// target's lock shared, so the assets and the graph are one compile's. Fails with
// "compile error: {}" when the target cannot be read, and with the maxControllers message when
// there are more groups than it allows.
base::Result<std::vector<controller::ControllerInput>, error::ServeError> load_controller_inputs(
    const compile::TargetReader& target, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const config::VrelConfig& config,
    const std::optional<std::filesystem::path>& cache_dir);

// The Slack notifier of the configuration's `notify.slack` section; none without a project
// directory (the configuration then came from the current directory) or without that section.
std::shared_ptr<notify::Notifier> build_notifier(
    const config::VrelConfig& config, const std::optional<std::filesystem::path>& project_dir);

// The stores of `backend.type`, compared exactly: "local" gives one store per directory of the
// state directory, "s3" and "gcs" one bucket store serving as all three. Creates no directory
// and makes no request.
base::Result<controller::BackendStores, error::ServeError> build_backend_stores(
    const config::VrelConfig& config);

// The threads that run the tasks of every controller of the run: evaluations and syncs, at most
// base::thread::kMaxWorkerThreads of each at once (as many as evaluate_all runs, so serve
// converges as fast as it does; syncs share the bound, so a run never needs more threads and step
// watchers than the machine can give), and the controllers' store calls off their turns (the
// start-up reads, the suspended store's calls, the saves at shutdown), at most the back-end's
// readiness_threads at once (side by side, never one thread per controller). The evaluation threads
// are shared fairly among the controllers (base::thread::FairPool: one controller never holds the
// last eighth, so slow evaluations of one group never stall another's). Started as tasks need them,
// the first by the task that needs it and the others by the pool's starter, so a controller's turn
// never waits for more than one thread's start, with the signal mask of the thread whose submit
// started the pool (serve's block its signals). Joined when the run ends, after every task
// given a thread has run, so none outlives serve.
struct RunPools {
  explicit RunPools(std::size_t readiness_threads) : readiness(readiness_threads) {}

  base::thread::FairPool evaluations{base::thread::kMaxWorkerThreads};
  base::thread::WorkerPool syncs{base::thread::kMaxWorkerThreads};
  base::thread::WorkerPool readiness;

  controller::TaskPools handles() { return {&evaluations, &syncs, &readiness}; }
};

struct RunningControllers {
  controller::ShutdownSignal shutdown;
  // The run's notifications, none without a notifier. Declared before the controllers: it
  // outlives them. serve shuts it down once they have ended.
  std::shared_ptr<notify::NotificationSender> notifications;
  // Declared before the controllers and their pool: it outlives them.
  std::unique_ptr<RunPools> tasks;
  // Declared before the controllers: it outlives them.
  std::unique_ptr<controller::ControllerPool> pool;
  // In input order. A controller that is never joined is aborted and joined when it goes.
  std::vector<std::unique_ptr<controller::PooledController>> controllers;
};

// Builds the notifier (and the sender that delivers its events) and the stores, opens the log store
// on `<state>/logs.db` that every controller writes through, makes sure the evaluation cache's
// directory exists and can be written (an io error, "cannot write the evaluation cache: {path}:
// {reason}"),
// and only then starts one controller per input, so a failure leaves no controller running.
// `config` is the one loaded from `project_dir` (from the current directory without one). Start it
// with serve's signals blocked: the controllers' threads inherit the mask.
// `shutdown` is the run's signal, which the controllers hear (RunningControllers::shutdown).
base::Result<RunningControllers, error::ServeError> spawn_controllers(
    std::vector<controller::ControllerInput> inputs, const config::VrelConfig& config,
    const std::optional<std::filesystem::path>& project_dir, controller::ShutdownSignal shutdown);

}  // namespace vrel::runtime::serve
