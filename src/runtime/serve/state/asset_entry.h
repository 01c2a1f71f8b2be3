// AssetEntry: what a serve controller knows of one asset it serves, taken from the compiled asset
// once at start-up. A plain value; copies travel freely between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vrel::runtime::serve::state {

struct AssetEntry {
  std::string name;
  // The compiled asset's YAML text exactly as read from the target.
  std::string yaml;
  // The smallest interval among the conditions of all onDrift entries; none when no condition
  // has one. Lengths beyond what nanoseconds hold are the largest one.
  std::optional<std::chrono::nanoseconds> interval;
  bool auto_sync = true;
  bool has_on_drift = false;

  bool operator==(const AssetEntry&) const = default;
};

}  // namespace vrel::runtime::serve::state
