// The stand-in dbt of tests/tools/dbt for these tests: putting it on the PATH, and reading back
// the calls it recorded below $HOME. Test code only; one thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/kind/document.h"
#include "support/scoped_env.h"

namespace vrel::runtime::compile::dbt {

// Puts the stand-in first on the PATH for as long as the caller holds the result.
[[nodiscard]] vrel::testing::ScopedEnv use_fake_dbt();

struct DbtCall {
  std::vector<std::string> argv;           // after the program name
  std::map<std::string, std::string> env;  // the child's whole environment
};

// The calls recorded so far, in the order they were made; forget_dbt_calls starts afresh.
std::vector<DbtCall> dbt_calls();
void forget_dbt_calls();

// The resources as text, one block per resource with the fields a reader checks: the form in
// which the expansion cases state what they expect.
std::string describe(const std::vector<kind::VrelKind>& resources);

}  // namespace vrel::runtime::compile::dbt
