// DbtProfileError: why a dbt profiles file could not be read or an output not selected. A plain
// value whose to_string() is the text shown to users; safe to copy between threads.
#pragma once

#include <ostream>
#include <string>

namespace vrel::runtime::kind::connection::dbt {

struct DbtProfileError {
  enum class Kind {
    kNotFound,         // "profiles.yml not found at {path}"
    kRead,             // "failed to read profiles.yml: {os error}"
    kParse,            // "failed to parse profiles.yml: {yaml error}"
    kProfileNotFound,  // "profile '{profile}' not found in profiles.yml"
    kTargetNotFound,   // "target '{target}' not found in profile '{profile}'"
  };

  Kind kind = Kind::kNotFound;
  // The path, the operating system's or the YAML reader's text, or the profile name.
  std::string detail;
  // kTargetNotFound only: the target name.
  std::string target;

  static DbtProfileError not_found(std::string path) {
    return {Kind::kNotFound, std::move(path), {}};
  }
  static DbtProfileError read(std::string text) { return {Kind::kRead, std::move(text), {}}; }
  static DbtProfileError parse(std::string text) { return {Kind::kParse, std::move(text), {}}; }
  static DbtProfileError profile_not_found(std::string profile) {
    return {Kind::kProfileNotFound, std::move(profile), {}};
  }
  static DbtProfileError target_not_found(std::string profile, std::string target) {
    return {Kind::kTargetNotFound, std::move(profile), std::move(target)};
  }

  std::string to_string() const;
};

inline std::ostream& operator<<(std::ostream& out, const DbtProfileError& error) {
  return out << error.to_string();
}

}  // namespace vrel::runtime::kind::connection::dbt
