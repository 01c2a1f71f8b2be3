// The group watcher program's bytes, built with the library: GroupWatch runs them from memory.
// Empty where the program is not built (VREL_GROUP_WATCHER_PROGRAM, on by default where it can be).
#pragma once

#include <span>

namespace vrel::base::process::group_watcher {

std::span<const unsigned char> program_image();

}  // namespace vrel::base::process::group_watcher
