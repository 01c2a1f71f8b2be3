// The group watcher program's bytes, built with the library: GroupWatch runs them from memory.
// Empty where the program could not be built for the target's architecture.
#pragma once

#include <span>

namespace vrel::base::process::group_watcher {

std::span<const unsigned char> program_image();

}  // namespace vrel::base::process::group_watcher
