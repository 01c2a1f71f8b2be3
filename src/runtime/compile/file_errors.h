// How the compiler words a failure of the shared file layer (base/file): the operating system's
// text with its code ("No such file or directory (os error 2)") as an Io CompileError, after the
// path of the file it was about. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "runtime/compile/error/error.h"

namespace vrel::runtime::compile {

CompileError file_io_error(int error_number);
// A failed call of the file layer on a path: "<path>: <os text> (os error N)".
CompileError file_io_error(const base::FileError& error);
// The same for a call made here: "<path>: <os text> (os error N)".
CompileError file_io_error(const std::filesystem::path& path, int error_number);

// A change to the compiled target that failed: "failed to <verb> <path>: <os text> (os error N)",
// a Write CompileError.
CompileError write_error(std::string_view verb, const std::filesystem::path& path,
                         int error_number);

// Why a compiler input could not be read. `reason` follows the file's path ("No such file or
// directory (os error 2)", "stream did not contain valid UTF-8"); a refusal of the file layer is
// a whole text that names the file itself ("<path> is not a regular file").
struct InputError {
  std::string reason;
  std::string refusal;

  // "<path>: <reason>", or the refusal.
  std::string text(const std::filesystem::path& path) const;
};

// A compiler input read whole, which must be valid UTF-8.
base::Result<std::string, InputError> read_input_text(const std::filesystem::path& path);

// The same for `name` relative to the open directory `dir_fd`; `path` is where it is, for the
// texts.
base::Result<std::string, InputError> read_input_text_at(int dir_fd,
                                                         const std::filesystem::path& name,
                                                         const std::filesystem::path& path);

// read_input_text with its failure named as InputError::text gives it, as an Io CompileError.
base::Result<std::string, CompileError> read_input_file(const std::filesystem::path& path);

// The same for `name` relative to the open directory `dir_fd`, whose path is `path`.
base::Result<std::string, CompileError> read_input_file_at(int dir_fd,
                                                           const std::filesystem::path& name,
                                                           const std::filesystem::path& path);

}  // namespace vrel::runtime::compile
