// `dbt debug` for one project, which checks that its profile works. Runs dbt in the calling
// process's own environment and working directory and blocks until it exits or the caller stops.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/result.h"

namespace vrel::runtime::compile::dbt {

class DbtDebugError {
 public:
  // dbt could not be started, for whatever reason.
  struct NotFound {};
  // dbt ran and failed: its standard output, trimmed and cut to its end, the project directory
  // shown wherever it repeats it as a message shows a path.
  struct Failed {
    std::string output;
  };
  // The caller stopped the run; dbt was killed.
  struct Stopped {};
  // The project directory cannot be a path (a key or a token written in its place), so dbt was
  // not started: what the directory holds, named by its kind.
  struct NotAPath {
    std::string fault;
  };
  using Cause = std::variant<NotFound, Failed, Stopped, NotAPath>;

  DbtDebugError() = default;
  explicit DbtDebugError(Cause cause) : cause_(std::move(cause)) {}

  const Cause& cause() const { return cause_; }
  // "dbt command not found", "dbt debug failed: {output}", "dbt debug was stopped before it
  // finished" or "dbt debug was not started: the project directory holds {kind}".
  std::string to_string() const;

 private:
  Cause cause_;
};

// `dbt debug --project-dir P --profile X [--target T]`; success when it exits with status 0.
// A stop request kills dbt and fails with Stopped; a directory that cannot be a path fails with
// NotAPath before dbt starts.
base::Result<void, DbtDebugError> run_dbt_debug(const std::string& project_dir,
                                                const std::string& profile,
                                                const std::optional<std::string>& target,
                                                std::stop_token stop = {});

}  // namespace vrel::runtime::compile::dbt
