// ConfigError: why vrel.yaml could not be loaded. Its display text is what the user sees; the
// file's absence is no error (it means defaults). Plain value; copy freely.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"

namespace vrel::runtime::config {

struct ConfigError {
  enum class Kind { kIo, kYaml };

  Kind kind = Kind::kIo;
  // The operating system's error text, or the YAML reader's whole message (key path and
  // position included).
  std::string detail;

  static ConfigError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static ConfigError yaml(std::string text) { return {Kind::kYaml, std::move(text)}; }

  // "io error: {}" or "yaml parse error: {}".
  std::string to_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const ConfigError& error) {
  return out << error.to_string();
}

template <class T>
using ConfigResult = base::Result<T, ConfigError>;

}  // namespace vrel::runtime::config
