// serve: the reconciliation loop's entry. It loads the configuration, compiles, starts one
// controller per connected group of selected assets, waits for Ctrl-C, SIGTERM or SIGHUP, shuts
// the controllers down and runs the final export. Blocks the calling thread for the whole run; the
// three signals are handled by serve itself for that time, through the watch its caller made
// (base/ctrl_c.h), so it returns normally afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctrl_c.h"
#include "base/result.h"
#include "runtime/serve/error/serve_error.h"

namespace vrel::runtime::serve {

struct ServeArgs {
  std::filesystem::path resources_dir;
  std::filesystem::path target_dir;
  std::vector<std::string> selectors;
  std::vector<std::string> excludes;
  // The evaluation cache; `<state>/cache/evaluate` when none.
  std::optional<std::filesystem::path> cache_dir;
  // Where `vrel.yaml` is read, the current directory when none; only a project directory given
  // here can turn on Slack notifications.
  std::optional<std::filesystem::path> project_dir;
};

// Seams for tests.
struct ServeHooks {
  // Called on serve's thread once the resources have compiled, with SIGINT, SIGTERM and SIGHUP
  // blocked there.
  std::function<void()> after_compile;
  // Called on serve's thread once its wait for the signal has ended, before the controllers are
  // awaited: everything the signal does on its own path has been done by then.
  std::function<void()> after_signal;
};

// Returns after Ctrl-C (or SIGTERM or SIGHUP, handled the same way, unless the hangup is ignored,
// as under nohup) once every controller has ended and the final export has run, or at once with
// the error of a failed start-up (no controller is left running then). `signals` is the run's one
// watch of the three signals: made by the caller on this thread right before the call (so that
// the caller can first act on a signal that came before it, see interface/py/interrupt.h), and
// kept until serve has returned. Every wait of the start-up is bounded, or ended by the signal:
// Ctrl-C while the compile waits for dbt or dbt Cloud, or the read of the target for another
// compile, ends that wait, and serve returns without an error and without starting anything (a
// failure that Ctrl-C did not cause is still returned as the error it is); Ctrl-C later in the
// start-up is remembered, and the controllers start and are shut down at once. The signal takes
// effect on the thread that hears it, before serve's own thread wakes: the steps' gate closes,
// "received ..." is logged and the controllers are told to shut down there. When Ctrl-C cannot be
// watched, serve shuts down right after starting. Errors after start-up are only logged.
base::Result<void, error::ServeError> serve(const ServeArgs& args, base::StopOnSignal& signals,
                                            const ServeHooks& hooks = {});

}  // namespace vrel::runtime::serve
