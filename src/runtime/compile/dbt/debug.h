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
  // dbt ran and failed: its standard output, trimmed.
  struct Failed {
    std::string output;
  };
  // The caller stopped the run; dbt was killed.
  struct Stopped {};
  using Cause = std::variant<NotFound, Failed, Stopped>;

  DbtDebugError() = default;
  explicit DbtDebugError(Cause cause) : cause_(std::move(cause)) {}

  const Cause& cause() const { return cause_; }
  // "dbt command not found", "dbt debug failed: {output}" or "dbt debug was stopped before it
  // finished".
  std::string to_string() const;

 private:
  Cause cause_;
};

// `dbt debug --project-dir P --profile X [--target T]`; success when it exits with status 0.
// A stop request kills dbt and fails with Stopped.
base::Result<void, DbtDebugError> run_dbt_debug(const std::string& project_dir,
                                                const std::string& profile,
                                                const std::optional<std::string>& target,
                                                std::stop_token stop = {});

}  // namespace vrel::runtime::compile::dbt
