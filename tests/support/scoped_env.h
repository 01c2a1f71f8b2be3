// ScopedEnv: one environment variable set (or removed) for the length of a scope and put back as
// it was when the scope ends, on every path, failed assertions included. The environment is
// process-wide: change it only while no other thread of the test reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vrel::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is none.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

  // PATH with `dir` in front of its current value.
  static ScopedEnv path_with(const std::filesystem::path& dir);

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool restore_ = true;
};

}  // namespace vrel::testing
