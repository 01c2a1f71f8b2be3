// The module's asset_status: the directories not given come from the state directory of the
// current directory's `vrel.yaml`, then the status of the selected assets as compact JSON in
// declared member order. Reads only; blocks the calling thread; keeps nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace vrel::interface::evaluate {

// The text of a ConfigError, or that of the error a StatusError wraps, unchanged.
struct StatusCallError {
  std::string text;
  std::string to_string() const { return text; }
};

// `vrel.yaml` of the current directory is loaded on every call (a file that cannot be read or
// parsed fails it, a missing one gives the defaults); the defaults are `<state>/logs.db`,
// `<state>/logs`, `<state>/cache/evaluate` and `<state>/suspended`. A compile that writes the
// target is waited for until `stop` (runtime::status::asset_status).
base::Result<std::string, StatusCallError> asset_status_json(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& db_path,
    const std::optional<std::filesystem::path>& logs_dir,
    const std::optional<std::filesystem::path>& suspended_dir, std::stop_token stop = {});

}  // namespace vrel::interface::evaluate
