#include "support/peers.h"

#include <stdlib.h>

#include "base/process/child.h"

namespace vrel::testing {

bool in_ci() {
  const char* value = ::getenv("VREL_CI");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

std::string duckdb_tool_problem(const std::string& program) {
  base::process::Command probe;
  probe.program = program;
  probe.args = {":memory:", "SELECT 1"};
  base::process::WaitOptions wait;
  // A generous watchdog: the engine loads slowly on a busy machine, but never this slowly.
  wait.bound.deadline = base::system_clock().monotonic() + std::chrono::minutes(2);
  auto ran = base::process::run(probe, wait);
  if (!ran.ok()) return "the duckdb tool does not run here: " + ran.error().to_string();
  if (!ran->status.success()) {
    // make test runs scripts/install-deps first, so advising it again would send the reader in
    // a circle: name what the stand-in needs instead.
    return "the duckdb tool fails here (make test has already run scripts/install-deps: check "
           "that tests/tools/duckdb-engine/node_modules/@duckdb/node-api exists and that "
           "`node --version` runs on this PATH): " +
           ran->err;
  }
  return std::string();
}

const std::string& duckdb_tool_problem() {
  static const std::string problem = duckdb_tool_problem("duckdb");
  return problem;
}

}  // namespace vrel::testing
