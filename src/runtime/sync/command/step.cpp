/*
 * Runs one sync step as a child process. It picks the timeout, builds the environment with the
 * execution and trace ids, and spawns the command with piped output, optionally through a start
 * gate. It then waits under the caller's stop and the deadline, killing the child on give-up.
 * run_step returns a StepRecord that can carry both the captured stage result and an error, so a
 * timed-out or cancelled step keeps what it wrote. execute_step reduces that record to a single
 * result.
 */
#include "runtime/sync/command/step.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/process/child.h"
#include "base/quote.h"
#include "base/time_text/time_text.h"
#include "base/utf8.h"
#include "runtime/subprocess/env.h"
#include "runtime/sync/ids/ids.h"

namespace vrel::runtime::sync::command {
namespace {

namespace process = base::process;

std::string now_text(const base::Clock& clock) {
  return base::time_text::format_rfc3339(clock.now());
}

// Output that is already valid UTF-8 (nearly all of it) is kept without a copy; other output is
// decoded and its bytes let go at once.
std::string text_of(std::string&& bytes) {
  // find_invalid_utf8 finds nothing in valid input, so the buffer is moved out unchanged.
  if (!base::find_invalid_utf8(bytes)) return std::move(bytes);
  std::string text = base::decode_utf8_lossy(bytes);
  // Swapping with an empty string frees the raw bytes now, not when the caller's buffer is
  // destroyed.
  std::string().swap(bytes);
  return text;
}

}  // namespace

const duration::Duration& step_timeout(const kind::SyncStep& step,
                                       const std::optional<duration::Duration>& spec_timeout,
                                       const duration::Duration& default_timeout) {
  // The step's own timeout wins, then the spec's, then the default: with no step value and a 30 s
  // spec timeout, the result is 30 s. The returned reference points into an argument, which must
  // outlive it.
  if (step.timeout) return *step.timeout;
  if (spec_timeout) return *spec_timeout;
  return default_timeout;
}

StepRecord run_step(Stage stage, const kind::SyncStep& step,
                    const std::optional<duration::Duration>& spec_timeout,
                    const duration::Duration& default_timeout, std::string_view execution_id,
                    const StepOptions& options) {
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  const duration::Duration& timeout = step_timeout(step, spec_timeout, default_timeout);
  const std::string_view stage_name = result::stage_text(stage);

  StageResult out;
  out.stage = stage;
  out.args = step.args;
  out.started_at = now_text(clock);

  auto env = subprocess::build_subprocess_env(&step.env);
  if (!env.ok()) {
    // No process ran, so the record carries only the error and no stage.
    return {std::nullopt,
            SyncError::make(SyncError::Kind::kSubprocessEnv, env.error().to_string())};
  }
  (*env)["VREL_EXECUTION_ID"] = std::string(execution_id);
  (*env)["TRACEPARENT"] = ids::build_traceparent(execution_id, clock);

  process::Command command;
  // Validation guarantees a program; an empty list still fails cleanly as a spawn error.
  if (!step.args.empty()) {
    command.program = step.args.front();
    command.args.assign(step.args.begin() + 1, step.args.end());
  }
  command.env = std::move(*env);
  command.stdin_mode = process::Stdio::kNull;
  command.stdout_mode = process::Stdio::kPipe;
  command.stderr_mode = process::Stdio::kPipe;
  // A shell step's own children (a `sleep`, dbt's workers) share the pipes; only killing the
  // whole group, which the runner gives every child, ends the step on time.
  command.lease = options.lease;

  std::optional<base::Result<process::Child, process::ProcessError>> spawned;
  // Spawning is wrapped in a callable so a start gate can run it; either way the result lands in
  // spawned.
  const auto start = [&] { spawned.emplace(process::spawn(command)); };
  if (options.start_gate && !options.start_gate->pass(start)) {
    return {
        std::nullopt,
        SyncError::make(SyncError::Kind::kIo,
                        fmt::format("sync step '{}' was not started: shutting down", stage_name)),
        true};
  }
  // With no gate, or with a gate that passed without running start, the spawn happens here.
  if (!spawned) start();
  auto& child = *spawned;
  if (!child.ok()) {
    return {std::nullopt,
            SyncError::make(
                SyncError::Kind::kSpawn,
                fmt::format("{}: {}", base::quote_found(command.program, base::Marks::kNone),
                            child.error().to_string()))};
  }
  process::WaitOptions wait;
  // The deadline is the timeout counted from now on the same clock that stamps started_at and
  // finished_at.
  wait.bound = {options.stop, base::deadline_after(clock, timeout.secs(), timeout.subsec_nanos()),
                &clock};
  wait.on_give_up = process::GiveUp::kKill;
  auto output = child->wait(wait);
  out.finished_at = now_text(clock);
  if (!output.ok()) {
    process::ProcessError& error = output.error();
    // Killed (or lost) part-way: recorded as a step ended by a signal, with what it wrote.
    out.exit_code = -1;
    out.stdout_text = text_of(std::move(error.out_so_far));
    out.stderr_text = text_of(std::move(error.err_so_far));
    switch (error.kind) {
      case process::ProcessErrorKind::kTimeout:
        return {std::move(out), SyncError::step_timeout(std::string(stage_name), timeout.secs())};
      case process::ProcessErrorKind::kCancelled:
        return {std::move(out),
                SyncError::make(SyncError::Kind::kIo,
                                fmt::format("sync step '{}' was cancelled", stage_name))};
      case process::ProcessErrorKind::kSpawn:
      case process::ProcessErrorKind::kIo:
        return {std::move(out), SyncError::make(SyncError::Kind::kIo, error.to_string())};
    }
  }
  // A status with no exit code is recorded as -1, the same value used for a killed step.
  out.exit_code = output->status.code().value_or(-1);
  out.stdout_text = text_of(std::move(output->out));
  out.stderr_text = text_of(std::move(output->err));
  return {std::move(out), std::nullopt};
}

base::Result<StageResult, SyncError> execute_step(
    Stage stage, const kind::SyncStep& step, const std::optional<duration::Duration>& spec_timeout,
    const duration::Duration& default_timeout, std::string_view execution_id,
    const StepOptions& options) {
  StepRecord record = run_step(stage, step, spec_timeout, default_timeout, execution_id, options);
  // The error wins even when the record also holds a stage, so the partial output of a timed-out
  // step is dropped here.
  if (record.error) return base::Err{std::move(*record.error)};
  return std::move(*record.stage);
}

}  // namespace vrel::runtime::sync::command
