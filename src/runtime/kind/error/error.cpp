/*
 * Renders a KindError as one line by visiting its cause, with a fixed prefix for each cause type.
 * For a wrong apiVersion, the found value is quoted by quote_found and the expected one is written
 * as is. A default-constructed error holds an empty YamlFailure.
 */
#include "runtime/kind/error/error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::runtime::kind {

std::string KindError::to_string() const {
  struct Visitor {
    std::string operator()(const YamlFailure& e) const {
      return fmt::format("failed to parse YAML: {}", e.message);
    }
    std::string operator()(const InvalidSpec& e) const {
      return fmt::format("invalid spec for kind {}: {}", e.kind, e.message);
    }
    std::string operator()(const UnsupportedApiVersion& e) const {
      return fmt::format("unsupported apiVersion {}: expected '{}'",
                         base::quote_found(e.found, base::Marks::kSingle), e.expected);
    }
  };
  return std::visit(Visitor{}, cause_);
}

}  // namespace vrel::runtime::kind
