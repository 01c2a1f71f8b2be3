// kLogTarget: the target of the log events of the log export, one for every source of the export
// module.
#pragma once

#include <string_view>

namespace vrel::runtime::exporting {

inline constexpr std::string_view kLogTarget = "vrel_core::runtime::export";

}  // namespace vrel::runtime::exporting
