// execute_step: one stage of a sync run as a child process, started without a shell in a rebuilt
// environment, both outputs captured whole, killed with its process group at its timeout.
// Blocks the calling thread until the step ends; any number of threads may run steps at once.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/process/lease.h"
#include "base/result.h"
#include "base/start_gate.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/sync.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::command {

using error::SyncError;
using result::Stage;
using result::StageResult;

struct StepOptions {
  StepOptions(std::stop_token stop = {}, const base::Clock* clock = nullptr,
              std::shared_ptr<base::process::Lease> lease = nullptr)
      : stop(std::move(stop)), clock(clock), lease(std::move(lease)) {}

  // A stop request kills the step (with its process group) and fails it with SyncError::Io.
  std::stop_token stop;
  // Wall time for startedAt/finishedAt and the monotonic time of the deadline;
  // system_clock() when null.
  const base::Clock* clock = nullptr;
  // The lease of the sync lock the step runs under: the step's process group is killed when it
  // runs out or is revoked, also while our own process is stopped. None: the step runs to its
  // end or timeout.
  std::shared_ptr<base::process::Lease> lease;
  // The step is started through this gate (serve's, closed at its shutdown signal), so it either
  // started before the gate closed or never starts. None: nothing holds it back.
  std::optional<base::StartGate> start_gate;
};

// The limit of a step: its own timeout, else the Sync's, else the default.
const duration::Duration& step_timeout(const kind::SyncStep& step,
                                       const std::optional<duration::Duration>& spec_timeout,
                                       const duration::Duration& default_timeout);

// Runs `step.args` (program first) with standard input on /dev/null, in the environment of
// build_subprocess_env(step.env) plus VREL_EXECUTION_ID and TRACEPARENT for `execution_id`.
// A non-zero exit or a signal (exitCode -1) is a result, not an error. Fails with
// SubprocessEnv, Spawn ("program: reason"), StepTimeout (stage and whole seconds) or Io.
// The whole output is held in memory: a step that prints gigabytes needs that much, and twice
// that for a moment while its bytes are joined (or, not UTF-8, decoded into text up to three
// times their size).
base::Result<StageResult, SyncError> execute_step(
    Stage stage, const kind::SyncStep& step, const std::optional<duration::Duration>& spec_timeout,
    const duration::Duration& default_timeout, std::string_view execution_id,
    const StepOptions& options = {});

// What became of one step, as far as it went.
struct StepRecord {
  // The stage as it ran. A step killed part-way (its timeout, a stop) or whose wait failed has
  // exitCode -1, as a step ended by a signal, the output it wrote up to then and the time it was
  // given up on as finishedAt. None when it never started (its environment, its spawn, a closed
  // start gate).
  std::optional<StageResult> stage;
  // Why the step failed; none when it ran to its end (whatever its exit code).
  std::optional<SyncError> error;
  // The start gate was closed: nothing was started (the error says so too).
  bool gate_closed = false;
};

// execute_step, keeping the stage of a step that failed after it started, for a caller that
// records failed runs too.
StepRecord run_step(Stage stage, const kind::SyncStep& step,
                    const std::optional<duration::Duration>& spec_timeout,
                    const duration::Duration& default_timeout, std::string_view execution_id,
                    const StepOptions& options = {});

}  // namespace vrel::runtime::sync::command
