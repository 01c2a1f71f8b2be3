// The once-only installation of the process-wide log subscriber. init_log and set_log_level
// share one once-flag: the first call of either decides the filter for the life of the process,
// later calls do nothing, and a caller that arrives mid-installation waits for it to finish.
#pragma once

#include <string_view>

#include "runtime/log/subscriber/level_filter.h"

namespace vrel::runtime::log::subscriber {

// Installs a LineSink on standard error with `filter`, coloured unless NO_COLOR is set and
// not empty. Another sink already installed wins; the failure is dropped without a message.
void init_with_filter(LevelFilter filter);

// The filter comes from VREL_LOG_LEVEL, parsed strictly. Unset, not UTF-8 or with any bad
// directive, the filter is "warn", silently; set but empty, it is a filter without directives.
void init_log();

// The filter comes from `level`, parsed leniently: each bad directive is skipped and reported
// on standard error as "ignoring `<directive>`: <reason>".
void set_log_level(std::string_view level);

}  // namespace vrel::runtime::log::subscriber
