// KindError: the one error of reading resource files and of every kind validation.
// Its display text is what the compiler shows unchanged; it never names a file.
#pragma once

#include <string>
#include <variant>

namespace vrel::runtime::kind {

// The YAML reader's message (syntax fault, wrong type, missing or duplicate field, ...).
struct YamlFailure {
  std::string message;
};
// A validation rule broken inside the `spec` section of a resource of the given kind.
struct InvalidSpec {
  std::string kind;
  std::string message;
};
// The document's apiVersion is not the supported one.
struct UnsupportedApiVersion {
  std::string found;
  std::string expected;
};

class KindError {
 public:
  using Cause = std::variant<YamlFailure, InvalidSpec, UnsupportedApiVersion>;

  // Result<void, KindError> needs an empty error to start from; no function returns one.
  KindError() = default;

  static KindError yaml(std::string message) { return KindError(YamlFailure{std::move(message)}); }
  static KindError invalid_spec(std::string kind, std::string message) {
    return KindError(InvalidSpec{std::move(kind), std::move(message)});
  }
  static KindError unsupported_api_version(std::string found, std::string expected) {
    return KindError(UnsupportedApiVersion{std::move(found), std::move(expected)});
  }

  const Cause& cause() const { return cause_; }
  std::string to_string() const;

 private:
  explicit KindError(Cause cause) : cause_(std::move(cause)) {}
  Cause cause_;
};

}  // namespace vrel::runtime::kind
