// Peers the tests need and the library never starts itself: moto's S3 server and the duckdb
// tool (the stand-in under tests/tools/bin runs the DuckDB engine from npm). Outside CI a test
// whose peer is missing is skipped with the reason; under CI (`.ci/run` sets VREL_CI) it fails,
// so a machine without a peer can never pass as green.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vrel::testing {

// True when VREL_CI is set to anything but "" or "0".
bool in_ci();

// Why the duckdb tool `program` (a path, or a name looked up on PATH) cannot run a query, or
// empty when it can. Probed by running `SELECT 1` through it.
std::string duckdb_tool_problem(const std::string& program);
// The same for the duckdb tool first on PATH, probed once per test program.
const std::string& duckdb_tool_problem();

}  // namespace vrel::testing

// Skips the current test (outside CI) or fails it (under CI) when `problem`, a text naming what
// is missing, is not empty. Use in a test body or in SetUp.
#define VREL_REQUIRE_PEER(problem)                                                        \
  do {                                                                                    \
    const std::string vrel_peer_problem = (problem);                                      \
    if (!vrel_peer_problem.empty()) {                                                     \
      if (::vrel::testing::in_ci()) {                                                     \
        GTEST_FAIL() << "a peer is missing, which fails under CI: " << vrel_peer_problem; \
      }                                                                                   \
      GTEST_SKIP() << vrel_peer_problem;                                                  \
    }                                                                                     \
  } while (false)
