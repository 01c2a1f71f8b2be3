/*
 * Builds a child's environment in three layers on an empty map. First come selected variables from
 * the parent, then an optional base map copied as it is, then the step's own map with ${NAME}
 * references filled in from the parent environment. Later layers replace earlier entries that have
 * the same name. Keys of both maps are checked with is_valid_env_name, and any failure returns an
 * error instead of a map.
 */
#include "runtime/subprocess/env.h"

#include <unistd.h>

#include <fmt/format.h>

// The POSIX process environment, which read_parent_env reads directly.
extern char** environ;

namespace vrel::runtime::subprocess {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Scans once, left to right; an expanded value is never scanned again, and there is no escape.
base::Result<std::string, SubprocessEnvError> expand(std::string_view value, const EnvMap& parent) {
  std::string out;
  out.reserve(value.size());
  size_t pos = 0;
  while (true) {
    // Only "${" opens a reference; a bare "$HOME" is copied literally.
    size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    out.append(value.substr(pos, open - pos));
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) return base::Err{SubprocessEnvError::unclosed_template()};
    // For "${HOME}/bin" this is "HOME", and with HOME=/h the result is "/h/bin". An empty "${}"
    // fails as an invalid name.
    std::string_view name = value.substr(open + 2, close - open - 2);
    if (!is_valid_env_name(name)) {
      return base::Err{SubprocessEnvError::invalid_template_name(name)};
    }
    // Lookups use only the parent map, so a name set by base_env or by another env entry cannot be
    // referenced.
    auto found = parent.find(std::string(name));
    if (found == parent.end()) {
      return base::Err{SubprocessEnvError::undefined_variable(std::string(name))};
    }
    out.append(found->second);
    pos = close + 1;
  }
}

}  // namespace

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

EnvMap read_parent_env() {
  EnvMap parent;
  // Handles a null environ as well as stopping at its null terminator.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    parent.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return parent;
}

base::Result<void, SubprocessEnvError> overlay_env(EnvMap& out, const EnvMap* env,
                                                   const EnvMap& parent) {
  if (env == nullptr) return {};
  for (const auto& [key, value] : *env) {
    // The key is checked before its value is expanded, so a bad key is reported even when the
    // value would also fail.
    if (!is_valid_env_name(key)) return base::Err{SubprocessEnvError::invalid_key(key)};
    std::string expanded = VREL_TRY(expand(value, parent));
    out.insert_or_assign(key, std::move(expanded));
  }
  return {};
}

base::Result<EnvMap, SubprocessEnvError> build_subprocess_env_from(const EnvMap& parent,
                                                                   const EnvMap* base_env,
                                                                   const EnvMap* env) {
  EnvMap out;
  // Names that the parent lacks are simply absent from the child.
  for (std::string_view name : kInheritedVariables) {
    auto found = parent.find(std::string(name));
    if (found != parent.end()) out.insert_or_assign(found->first, found->second);
  }
  if (base_env != nullptr) {
    for (const auto& [key, value] : *base_env) {
      if (!is_valid_env_name(key)) return base::Err{SubprocessEnvError::invalid_key(key)};
      out.insert_or_assign(key, value);
    }
  }
  VREL_TRY_VOID(overlay_env(out, env, parent));
  return out;
}

base::Result<EnvMap, SubprocessEnvError> build_subprocess_env(const EnvMap* env) {
  return build_subprocess_env_from(read_parent_env(), nullptr, env);
}

base::Result<EnvMap, SubprocessEnvError> build_subprocess_env(const EnvMap* base_env,
                                                              const EnvMap* env) {
  return build_subprocess_env_from(read_parent_env(), base_env, env);
}

}  // namespace vrel::runtime::subprocess
