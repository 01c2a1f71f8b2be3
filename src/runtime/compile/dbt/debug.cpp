/*
 * Runs `dbt debug` for one project and maps each way the run can end onto one DbtDebugError cause:
 * a directory that cannot be a path, a stop, a failure to start, or a nonzero exit.
 */
#include "runtime/compile/dbt/debug.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/process/child.h"
#include "runtime/compile/dbt/command.h"

namespace vrel::runtime::compile::dbt {

using base::Err;
using base::Result;

// Causes are tested as Failed, NotAPath, then Stopped; whatever remains is NotFound, which is also
// what a default-constructed error holds, since it is the variant's first alternative.
std::string DbtDebugError::to_string() const {
  if (const auto* failed = std::get_if<Failed>(&cause_)) {
    return fmt::format("dbt debug failed: {}", failed->output);
  }
  if (const auto* not_a_path = std::get_if<NotAPath>(&cause_)) {
    return fmt::format("dbt debug was not started: {}", not_a_path->fault);
  }
  if (std::holds_alternative<Stopped>(cause_)) return "dbt debug was stopped before it finished";
  return "dbt command not found";
}

Result<void, DbtDebugError> run_dbt_debug(const std::string& project_dir,
                                          const std::string& profile,
                                          const std::optional<std::string>& target,
                                          std::stop_token stop) {
  // Checked before any process exists, so such a text never appears on dbt's command line.
  if (auto fault = directory_fault("the project directory", project_dir)) {
    return Err{DbtDebugError(DbtDebugError::NotAPath{std::move(*fault)})};
  }
  base::process::WaitOptions wait;
  wait.bound.stop = std::move(stop);
  // On a stop request the child is killed rather than waited for.
  wait.on_give_up = base::process::GiveUp::kKill;
  // The user's own environment: dbt debug is there to show what dbt finds in it.
  auto output = base::process::run(
      dbt_command(project_args("debug", project_dir, profile, target), std::nullopt), wait);
  // A stop is tested before the general failure so that it is not reported as dbt not being found.
  if (!output.ok() && output.error().kind == base::process::ProcessErrorKind::kCancelled) {
    return Err{DbtDebugError(DbtDebugError::Stopped{})};
  }
  // Whatever else kept dbt from running (not found, not executable, no pipes) reads the same.
  if (!output.ok()) return Err{DbtDebugError(DbtDebugError::NotFound{})};
  if (!output->status.success()) {
    // The message carries dbt's standard output; the project directory is passed so that
    // quote_output shows each repetition of it as a path.
    return Err{DbtDebugError(DbtDebugError::Failed{error_output(output->out, {project_dir})})};
  }
  return {};
}

}  // namespace vrel::runtime::compile::dbt
