#include "runtime/serve/startup.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/bound.h"
#include "base/file.h"
#include "base/quote.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/kind/connection/concurrency_limits.h"
#include "runtime/log/log_store.h"
#include "runtime/notify/slack/slack_notifier.h"
#include "runtime/storage/local.h"
#include "runtime/storage/local_sync_lock.h"
#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::runtime::serve {

using error::ServeError;

namespace {

// A controller's turn is short (it handles events and starts tasks; the tasks run elsewhere and
// write their own rows; its start-up read, its calls to the suspended store and its save at the
// end run on the readiness pool), so a few threads serve any number of controllers: two per core,
// within bounds.
std::size_t pool_threads() {
  return std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 4, 16);
}

// Every evaluation writes the evaluation cache: a directory that cannot be made or written fails
// the start, as an unopenable log store does, rather than every evaluation after it.
base::Result<void, ServeError> check_cache_dir(const std::filesystem::path& dir) {
  auto made = base::create_dirs(dir);
  if (made.ok() && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    made = base::Err{base::file_error(dir, errno)};
  }
  if (!made.ok()) {
    return base::Err{
        ServeError::io("cannot write the evaluation cache: " + std::move(made).error().message)};
  }
  return {};
}

}  // namespace

base::Result<std::vector<controller::ControllerInput>, ServeError> load_controller_inputs(
    const compile::TargetReader& target, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const config::VrelConfig& config,
    const std::optional<std::filesystem::path>& cache_dir) {
  // The assets and the graph are read under one hold of the target's lock: both are one
  // compile's, also when another compile waited for the start-up's own compile to let go.
  const auto compile_error = [](const compile::CompileError& error) {
    return ServeError::compile(error.to_string());
  };
  auto assets = target.assets(selectors, excludes);
  if (!assets.ok()) return base::Err{compile_error(assets.error())};
  auto graph = target.graph();
  if (!graph.ok()) return base::Err{compile_error(graph.error())};

  controller::SelectedAssets selected;
  for (auto& [name, yaml] : *assets) selected.insert_or_assign(std::move(name), std::move(yaml));
  std::vector<controller::ControllerInput> inputs =
      controller::build_controller_inputs(*graph, selected);
  if (config.max_controllers && *config.max_controllers < inputs.size()) {
    return base::Err{ServeError::parse(fmt::format(
        "dependency graph has {} connected components, but maxControllers is set to {}. Reduce "
        "the number of independent asset groups or increase maxControllers in vrel.yaml.",
        inputs.size(), *config.max_controllers))};
  }
  const std::filesystem::path cache =
      cache_dir ? *cache_dir : config::evaluate_cache_dir(config.vrel_dir);
  for (auto& input : inputs) input.cache_dir = cache;
  return inputs;
}

std::shared_ptr<notify::Notifier> build_notifier(
    const config::VrelConfig& config, const std::optional<std::filesystem::path>& project_dir) {
  if (!project_dir || !config.notify.slack) return nullptr;
  return std::make_shared<notify::slack::SlackNotifier>(config.notify.slack->channel);
}

base::Result<controller::BackendStores, ServeError> build_backend_stores(
    const config::VrelConfig& config) {
  const std::string& type = config.backend.type;
  if (type == "local") {
    const std::filesystem::path& state = config.vrel_dir;
    return controller::BackendStores{
        std::make_shared<storage::LocalSyncLock>(state / "locks"),
        std::make_shared<storage::LocalReadinessStore>(state / "readiness"),
        std::make_shared<storage::LocalSuspendedStore>(state / "suspended"),
        controller::kLocalReadinessThreads};
  }
  if (type == "s3" || type == "gcs") {
    auto store = storage::remote::create_remote_store(config.backend);
    if (!store.ok()) return base::Err{ServeError::storage(store.error().to_string())};
    std::shared_ptr<storage::remote::RemoteObjectStore> shared = std::move(store).value();
    return controller::BackendStores{shared, shared, shared};
  }
  return base::Err{
      ServeError::parse("unknown backend type: " + base::quote_found(type, base::Marks::kNone))};
}

base::Result<RunningControllers, ServeError> spawn_controllers(
    std::vector<controller::ControllerInput> inputs, const config::VrelConfig& config,
    const std::optional<std::filesystem::path>& project_dir, controller::ShutdownSignal shutdown) {
  std::shared_ptr<notify::NotificationSender> notifications;
  if (auto notifier = build_notifier(config, project_dir)) {
    notifications =
        std::make_shared<notify::NotificationSender>(std::move(notifier), controller::kLogTarget);
  }
  controller::BackendStores stores = VREL_TRY(build_backend_stores(config));

  // The log store first: one that cannot be opened must find no controller running. A run
  // with nothing to serve needs none.
  std::shared_ptr<log::SharedLogStore> log_store;
  if (!inputs.empty()) {
    auto store = log::LogStore::open(config.vrel_dir / "logs.db", config.vrel_dir / "logs");
    if (!store.ok()) {
      return base::Err{ServeError::parse("failed to open log store: " + store.error().to_string())};
    }
    log_store = std::make_shared<log::SharedLogStore>(std::move(store).value());
    // One directory for every input (load_controller_inputs).
    if (const auto& cache = inputs.front().cache_dir) VREL_TRY_VOID(check_cache_dir(*cache));
  }

  RunningControllers running;
  running.shutdown = std::move(shutdown);
  running.tasks = std::make_unique<RunPools>(stores.readiness_threads);
  running.pool = std::make_unique<controller::ControllerPool>(pool_threads());
  controller::ControllerSettings settings = controller::ControllerSettings::from_config(config);
  // One watch of the stores' answers for every controller's start-up read: a store that stops
  // answering delays the first evaluations by a few seconds after its last answer, not by its
  // request limit once per pool thread, and one that answers, however slowly, ends no restore.
  auto restore_silence =
      std::make_shared<controller::StoreSilence>(controller::kStartupRestoreLimit);
  // One limit per database for the whole run: assets of different groups on one DuckDB file
  // must not run the tool at once.
  auto limits = std::make_shared<kind::connection::ConcurrencyLimits>();
  for (auto& input : inputs) {
    controller::ControllerArgs args;
    args.input = std::move(input);
    args.stores = stores;
    args.log_store = log_store;
    args.pools = running.tasks->handles();
    args.notifications = notifications;
    args.shutdown = running.shutdown;
    args.limits = limits;
    args.restore_silence = restore_silence;
    args.settings = settings;
    auto started = running.pool->start(std::move(args));
    if (!started.ok()) {
      // The ones already running stop and are joined as `running` goes.
      running.shutdown.trigger();
      return base::Err{ServeError::io(started.error())};
    }
    running.controllers.push_back(std::move(started).value());
  }
  running.notifications = std::move(notifications);
  return running;
}

}  // namespace vrel::runtime::serve
