/*
 * Prefixes a ConfigError's detail with its kind to form the text shown to the user.
 */
#include "runtime/config/config_error.h"

namespace vrel::runtime::config {

std::string ConfigError::to_string() const {
  return (kind == Kind::kIo ? "io error: " : "yaml parse error: ") + detail;
}

}  // namespace vrel::runtime::config
