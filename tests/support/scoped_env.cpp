/*
 * Sets or removes one environment variable for a scope. The constructor saves the old value and
 * the destructor puts it back, while a move hands that duty to the new object.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <stdexcept>
#include <utility>

namespace vrel::testing {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw std::runtime_error("cannot change the environment variable " + name);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so restoring unsets it rather than setting it to "".
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() {
  if (!restore_) return;
  try {
    put(name_, old_);
  } catch (const std::exception&) {
    // Only an invalid name fails, and that failed in the constructor already.
  }
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)), old_(std::move(other.old_)), restore_(other.restore_) {
  // The moved-from object no longer restores, so the old value is written back exactly once.
  other.restore_ = false;
}

ScopedEnv ScopedEnv::path_with(const std::filesystem::path& dir) {
  const char* path = ::getenv("PATH");
  std::string value = dir.string();
  // An unset or empty PATH gives just `dir`, with no trailing ':' that would add the current
  // directory to the search.
  if (path && *path) value += ":" + std::string(path);
  return ScopedEnv("PATH", value);
}

}  // namespace vrel::testing
