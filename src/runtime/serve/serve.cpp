#include "runtime/serve/serve.h"

#include <signal.h>

#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/log.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/serve/shutdown.h"
#include "runtime/serve/startup.h"

namespace vrel::runtime::serve {

using error::ServeError;

base::Result<void, ServeError> serve(const ServeArgs& args, base::StopOnSignal& signals,
                                     const ServeHooks& hooks) {
  auto config = config::load_config(args.project_dir.value_or("."));
  if (!config.ok()) {
    return base::Err{ServeError::parse("failed to load config: " + config.error().to_string())};
  }

  auto log_received = [&] {
    const int signal = signals.signal_number();
    base::log_info(kLogTarget, signal == SIGTERM  ? "received SIGTERM, shutting down..."
                               : signal == SIGHUP ? "received SIGHUP, shutting down..."
                                                  : "received Ctrl-C, shutting down...");
  };

  // A failure that the signal caused ends the run as one that started would, without an error;
  // any other is the run's error, also when the signal came with it.
  auto ended_by = [&](const compile::CompileError& error) -> base::Result<void, ServeError> {
    if (!error.by_stop()) return base::Err{ServeError::compile(error.to_string())};
    log_received();
    return {};
  };

  base::log_info(kLogTarget, "compiling resources...");
  // dbt compile has no time limit, and the dbt Cloud requests a long one each: the signals that
  // this thread holds back end them.
  auto compiled =
      compile::compile(args.resources_dir, args.target_dir, config->export_config, signals.token());
  if (!compiled.ok()) return ended_by(compiled.error());
  base::log_info(kLogTarget, "compiled",
                 {{"nodes", std::to_string(compiled->graph.nodes.size())},
                  {"edges", std::to_string(compiled->graph.edges.size())}});
  if (hooks.after_compile) hooks.after_compile();

  std::vector<controller::ControllerInput> inputs;
  {
    // Held for the read alone: another compile of the target waits for no controller. A wait for
    // one that holds it ends at the signal, as a stop during the compile.
    auto target = compile::TargetReader::open(args.target_dir, signals.token());
    if (!target.ok()) return ended_by(target.error());
    inputs = VREL_TRY(
        load_controller_inputs(*target, args.selectors, args.excludes, *config, args.cache_dir));
  }
  // The signal's one callback, on the thread that hears it, the moment it does (at once for a
  // signal that came already): the steps' gate closes first, so no sync step starts from then on
  // however long this thread takes to wake or to finish the start-up; then the line that says it
  // came, and the controllers told (their own lines follow it). A signal that comes before the
  // controllers are there is remembered, and that rest of its work is done on this thread once
  // they are, so the line follows the one that says they started. One callback, so nothing rests
  // on the order in which a stop runs its callbacks.
  controller::ShutdownSignal shutdown;
  struct Heard {
    std::mutex mutex;
    bool signal = false;
    bool started = false;
  } heard;
  auto shut_down = [&] {
    log_received();
    shutdown.trigger();
  };
  std::stop_callback on_signal(signals.token(), [&] {
    shutdown.steps_gate().close();
    {
      std::lock_guard lock(heard.mutex);
      heard.signal = true;
      if (!heard.started) return;
    }
    shut_down();
  });
  RunningControllers running =
      VREL_TRY(spawn_controllers(std::move(inputs), *config, args.project_dir, shutdown));
  base::log_info(kLogTarget, "started controllers, press Ctrl-C to stop",
                 {{"controllers", std::to_string(running.controllers.size())}});
  bool remembered = false;
  {
    std::lock_guard lock(heard.mutex);
    heard.started = true;
    remembered = heard.signal;
  }
  if (remembered) shut_down();
  // Everything serve started has the signals blocked; once this returns, the stop has been
  // requested and its callbacks have run.
  signals.wait();
  if (hooks.after_signal) hooks.after_signal();

  await_controller_shutdown(running.controllers, grace_period(*config));
  // Abandoned evaluations end at once; nothing of the run may still work when serve returns.
  running.controllers.clear();
  running.tasks.reset();
  // No notification is raised once the controllers have ended. What still waits is dropped and
  // what is in flight gets a short while, so a Slack that does not answer cannot hold up the
  // return; none outlives the call.
  if (running.notifications) {
    running.notifications->shutdown(notify::kNotificationShutdownLimit);
  }
  run_final_export(*config, args.resources_dir);
  return {};
}

}  // namespace vrel::runtime::serve
