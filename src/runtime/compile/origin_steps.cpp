#include "runtime/compile/origin_steps.h"

#include <algorithm>

namespace vrel::runtime::compile {

using base::Err;
using base::Result;

Result<std::vector<kind::VrelKind>, CompileError> expand_origins(
    std::vector<kind::VrelKind> resources) {
  const bool has_origin =
      std::any_of(resources.begin(), resources.end(), [](const kind::VrelKind& resource) {
        return std::holds_alternative<kind::OriginSpec>(resource.spec);
      });
  if (has_origin) {
    return Err{
        CompileError(OriginExpansion{"dbt origin expansion is not available in this build"})};
  }
  return resources;
}

}  // namespace vrel::runtime::compile
