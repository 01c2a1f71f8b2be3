// Whole-file reads and the operating system's wording of an errno value, shared by every module
// that reads a file or reports an OS failure in its own error type. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace vrel::base {

// The operating system's text for an errno value ("No such file or directory"); thread-safe.
std::string os_error_text(int error_number);

// The whole content of a file, or the errno of the call that failed (ENOENT for a missing file).
Result<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace vrel::base
