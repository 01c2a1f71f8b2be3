// kLogTarget: the target of the log events of the sync workflow, one for every source of the
// sync module.
#pragma once

#include <string_view>

namespace vrel::runtime::sync {

inline constexpr std::string_view kLogTarget = "vrel_core::runtime::sync";

}  // namespace vrel::runtime::sync
