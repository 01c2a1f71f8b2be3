// SubprocessEnvError: why a child environment could not be built. Its display text names the
// offending key or reference, never a value of the environment. Plain value; any thread.
#pragma once

#include <string>
#include <variant>

namespace vrel::runtime::subprocess {

// A ${NAME} reference to a variable that the running process does not have.
struct UndefinedVariable {
  std::string name;
};
// A malformed ${...} reference; `message` says what is wrong with it.
struct InvalidTemplate {
  std::string message;
};
// An env map key that is not a valid variable name.
struct InvalidKey {
  std::string key;
};

class SubprocessEnvError {
 public:
  using Cause = std::variant<UndefinedVariable, InvalidTemplate, InvalidKey>;

  // Exists because Result<void, SubprocessEnvError> stores a default error.
  SubprocessEnvError() = default;

  static SubprocessEnvError undefined_variable(std::string name) {
    return SubprocessEnvError(UndefinedVariable{std::move(name)});
  }
  // "unclosed '${' template".
  static SubprocessEnvError unclosed_template();
  // "invalid variable name '{name}' in ${...} template".
  static SubprocessEnvError invalid_template_name(std::string_view name);
  static SubprocessEnvError invalid_key(std::string key) {
    return SubprocessEnvError(InvalidKey{std::move(key)});
  }

  const Cause& cause() const { return cause_; }
  std::string to_string() const;

 private:
  explicit SubprocessEnvError(Cause cause) : cause_(std::move(cause)) {}
  Cause cause_;
};

}  // namespace vrel::runtime::subprocess
