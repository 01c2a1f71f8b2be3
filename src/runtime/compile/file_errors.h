// How the compiler words a failure of the shared file layer (base/file): the operating system's
// text with its code ("No such file or directory (os error 2)") as an Io CompileError. Pure; any
// thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "runtime/compile/error/error.h"

namespace vrel::runtime::compile {

CompileError file_io_error(int error_number);
inline CompileError file_io_error(const base::FileError& error) {
  return file_io_error(error.error_number);
}

// A compiler input read whole, which must be valid UTF-8 ("stream did not contain valid UTF-8").
base::Result<std::string, CompileError> read_input_file(const std::filesystem::path& path);

}  // namespace vrel::runtime::compile
