#include "runtime/kind/error/error.h"

#include <fmt/format.h>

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
      return fmt::format("unsupported apiVersion '{}': expected '{}'", e.found, e.expected);
    }
  };
  return std::visit(Visitor{}, cause_);
}

}  // namespace vrel::runtime::kind
