// ProcessError: why starting or waiting for a child failed. Callers wrap it in their own error
// with their own wording; `message` never holds the child's environment or arguments.
#pragma once

#include <string>

#include "base/file.h"

namespace vrel::base::process {

enum class ProcessErrorKind {
  kSpawn,      // the program could not be started (not found, not executable, ...)
  kTimeout,    // the deadline passed before the child ended
  kCancelled,  // the caller's stop token was triggered
  kIo,         // creating pipes, reading output or waiting failed
};

struct ProcessError {
  ProcessErrorKind kind;
  int os_error = 0;     // errno for kSpawn and kIo, else 0
  std::string message;  // the operating system's text for kSpawn and kIo
  // A child that was started and then given up on (kTimeout, kCancelled) or whose wait failed
  // (kIo): the raw bytes it had written to its piped streams by then, up to its kill when it was
  // killed. Empty for a child that never started.
  std::string out_so_far = {};
  std::string err_so_far = {};

  std::string to_string() const { return message; }
};

}  // namespace vrel::base::process
