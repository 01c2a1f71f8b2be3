/*
 * Checks each key of an env map against the subprocess rule for variable names. The first bad key
 * becomes an InvalidSpec for the given kind, whose message is the field name followed by the
 * subprocess error's text.
 */
#include "runtime/kind/env_keys.h"

#include <string>

#include <fmt/format.h>

#include "runtime/subprocess/env_error.h"

namespace vrel::runtime::kind {

base::Result<void, KindError> validate_env_keys(const subprocess::EnvMap& env,
                                                std::string_view kind, std::string_view field) {
  for (const auto& entry : env) {
    if (!subprocess::is_valid_env_name(entry.first)) {
      return base::Err{KindError::invalid_spec(
          std::string(kind),
          fmt::format("{}: {}", field,
                      subprocess::SubprocessEnvError::invalid_key(entry.first).to_string()))};
    }
  }
  return {};
}

}  // namespace vrel::runtime::kind
