#include "runtime/evaluate/command.h"

#include <string>

#include <fmt/format.h>

#include "base/process/child.h"
#include "base/quote.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::evaluate {

using result::ConditionStatus;
using result::EvaluateError;

base::Result<ConditionStatus, EvaluateError> evaluate_command(
    const kind::DesiredCondition::Command& condition, const base::Bound& when) {
  namespace process = base::process;
  if (condition.run.empty()) {
    return base::Err{EvaluateError::command("failed to spawn '': the command is empty")};
  }
  const std::string& program = condition.run.front();
  auto env = subprocess::build_subprocess_env(&condition.env);
  if (!env.ok()) return base::Err{EvaluateError::subprocess_env(env.error().to_string())};

  process::Command command;
  command.program = program;
  command.args.assign(condition.run.begin() + 1, condition.run.end());
  command.env = std::move(*env);
  command.stdin_mode = process::Stdio::kInherit;
  command.stdout_mode = process::Stdio::kInherit;
  command.stderr_mode = process::Stdio::kInherit;
  // In the runner's own process group: the terminal's Ctrl-C, which goes to its whole foreground
  // group, would otherwise end the condition and be taken for a drift.

  auto child = process::spawn(command);
  if (!child.ok()) {
    return base::Err{EvaluateError::command(
        fmt::format("failed to spawn {}: {}", base::quote_found(program, base::Marks::kSingle),
                    child.error().to_string()))};
  }
  process::WaitOptions options;
  options.bound = when;
  // A condition past its timeout is only given up on: the evaluation reports the timeout and the
  // child runs to its own end (the README says so). One stopped by its caller (Ctrl-C, serve's
  // shutdown) was given up for good and is ended with everything it started.
  options.on_give_up = process::GiveUp::kAbandon;
  options.on_stop = process::GiveUp::kKill;
  auto output = child->wait(options);
  if (!output.ok()) {
    const auto& error = output.error();
    if (error.kind == process::ProcessErrorKind::kCancelled) {
      return base::Err{EvaluateError::stopped()};
    }
    if (error.kind == process::ProcessErrorKind::kTimeout) {
      return base::Err{EvaluateError::timeout(condition.name, 0)};
    }
    return base::Err{EvaluateError::command(
        fmt::format("failed to spawn {}: {}", base::quote_found(program, base::Marks::kSingle),
                    error.to_string()))};
  }
  const process::ExitStatus& status = output->status;
  if (status.success()) return ConditionStatus::ready();
  std::string code = status.code() ? std::to_string(*status.code()) : "signal";
  return ConditionStatus::drifted(fmt::format(
      "{} exited with code {}", base::quote_found(program, base::Marks::kSingle), code));
}

}  // namespace vrel::runtime::evaluate
