// Loading vrel.yaml, and the two helpers that never fail because they fall back to defaults.
// Plain functions without shared state: any thread, any time; every call reads the file again.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/config/config_error.h"
#include "runtime/config/vrel_config.h"

namespace vrel::runtime::config {

// The file name looked up in a project directory.
inline constexpr std::string_view kConfigFileName = "vrel.yaml";

// The configuration of `dir`/vrel.yaml: every default when the file does not exist; an io error
// when it exists but cannot be read or is not UTF-8; a yaml parse error when it is not one YAML
// document that fits VrelConfig.
ConfigResult<VrelConfig> load_config(const std::filesystem::path& dir);

// The same reading applied to a text already in memory (always a yaml parse error on failure).
ConfigResult<VrelConfig> parse_config(std::string_view text);

// The `vrelDir` of `dir`'s configuration, or default_state_dir() when it cannot be loaded; the
// fallback is logged as the warning "failed to load configuration, using the state directory
// {dir}" with the fields `path` (the file) and `e` (the error). A missing file is no failure.
std::filesystem::path resolve_vrel_dir(const std::filesystem::path& dir);

// Where evaluation results are cached below a state directory (also the per-condition cache's).
std::filesystem::path evaluate_cache_dir(const std::filesystem::path& state_dir);

// The `defaultTimeout` of the current directory's configuration, or kDefaultTimeoutSeconds when it
// cannot be loaded (warned about as resolve_vrel_dir does); a Duration with its text as configured
// ("1h" for the default).
duration::Duration resolve_default_timeout_value();

}  // namespace vrel::runtime::config
