/*
 * Builds the fixed messages for malformed templates and renders each error cause as display text,
 * quoting the offending name or key.
 */
#include "runtime/subprocess/env_error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::subprocess {

SubprocessEnvError SubprocessEnvError::unclosed_template() {
  // Carries its message ready-made; to_string only adds the "invalid ${...} template: " label in
  // front.
  return SubprocessEnvError(InvalidTemplate{"unclosed '${' template"});
}

SubprocessEnvError SubprocessEnvError::invalid_template_name(std::string_view name) {
  return SubprocessEnvError(
      InvalidTemplate{fmt::format("invalid variable name {} in ${{...}} template",
                                  base::quote_found(name, base::Marks::kSingle))});
}

std::string SubprocessEnvError::to_string() const {
  // std::visit picks the operator for whichever cause is held. A default-constructed error holds
  // UndefinedVariable with an empty name, the variant's first alternative.
  struct Visitor {
    std::string operator()(const UndefinedVariable& e) const {
      return fmt::format("undefined environment variable {} referenced in ${{...}} template",
                         base::quote_found(e.name, base::Marks::kSingle));
    }
    std::string operator()(const InvalidTemplate& e) const {
      return fmt::format("invalid ${{...}} template: {}", e.message);
    }
    std::string operator()(const InvalidKey& e) const {
      return fmt::format("invalid environment variable name {}: must match [A-Za-z_][A-Za-z0-9_]*",
                         base::quote_found(e.key, base::Marks::kSingle));
    }
  };
  return std::visit(Visitor{}, cause_);
}

}  // namespace vrel::runtime::subprocess
