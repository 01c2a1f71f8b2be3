/*
 * Hands the Origin expansion step to dbt::generate, passing the resources and stop token on
 * unchanged.
 */
#include "runtime/compile/origin_steps.h"

#include "runtime/compile/dbt/generate.h"

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources, std::stop_token stop) {
  return dbt::generate(std::move(resources), std::move(stop));
}

}  // namespace vrel::runtime::compile
