/*
 * Computes two defaults: the export interval, which is parsed once and cached, and the state
 * directory, which is taken from the home directory at each call.
 */
#include "runtime/config/vrel_config.h"

#include "base/home/home.h"
#include "runtime/duration/duration_yaml.h"

namespace vrel::runtime::config {

Duration default_export_interval() {
  static const Duration kInterval =
      duration::constant_duration("30m", "default export interval must parse");
  return kInterval;
}

std::filesystem::path default_state_dir() {
  if (auto home = base::home::home_dir()) return *home / ".vrel";
  return ".vrel";
}

}  // namespace vrel::runtime::config
