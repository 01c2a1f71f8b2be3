/*
 * Words failures of the shared file layer as CompileErrors. An errno code gets the operating
 * system's text with its code, a file-layer failure keeps its path-prefixed message, and a failed
 * write becomes a Write error naming the verb and path. Input reads go through read_input_text_at,
 * which separates a file-layer refusal from an operating-system or UTF-8 reason. A refusal is
 * already a whole sentence, while a reason still needs the path in front of it. The CompileError
 * forms then wrap InputError::text as an Io error.
 */
#include "runtime/compile/file_errors.h"

#include <fcntl.h>

#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace vrel::runtime::compile {

CompileError file_io_error(int error_number) {
  return CompileError::io(base::os_error_text_with_code(error_number));
}

CompileError file_io_error(const base::FileError& error) {
  // The file layer's text of a failed call is "<path>: <os text>"; the code follows it, as in
  // every other message of the compiler.
  return CompileError::io(fmt::format("{} (os error {})", error.message, error.error_number));
}

CompileError file_io_error(const std::filesystem::path& path, int error_number) {
  return CompileError::io(
      fmt::format("{}: {}", base::shown_path(path), base::os_error_text_with_code(error_number)));
}

CompileError write_error(std::string_view verb, const std::filesystem::path& path,
                         int error_number) {
  return CompileError::write(fmt::format("failed to {} {}: {}", verb, base::shown_path(path),
                                         base::os_error_text_with_code(error_number)));
}

std::string InputError::text(const std::filesystem::path& path) const {
  // A refusal already names the file, so prefixing the path would repeat it.
  if (!refusal.empty()) return refusal;
  return fmt::format("{}: {}", base::shown_path(path), reason);
}

base::Result<std::string, InputError> read_input_text(const std::filesystem::path& path) {
  // AT_FDCWD makes a relative name resolve against the current directory, and the same path serves
  // as the name shown in texts.
  return read_input_text_at(AT_FDCWD, path, path);
}

base::Result<std::string, InputError> read_input_text_at(int dir_fd,
                                                         const std::filesystem::path& name,
                                                         const std::filesystem::path& path) {
  auto read = base::read_file_at(dir_fd, name, path);
  if (!read.ok()) {
    base::ReadError error = std::move(read).error();
    // InputError is {reason, refusal}: a refusal fills the second field and leaves the reason
    // empty, so text() returns it alone.
    if (!error.refusal.empty()) return base::Err{InputError{{}, std::move(error.refusal)}};
    return base::Err{InputError{base::os_error_text_with_code(error.error_number), {}}};
  }
  std::string text = std::move(read).value();
  // Invalid UTF-8 is refused only after the whole file is read, with a reason that text() prefixes
  // with the path.
  if (base::find_invalid_utf8(text)) {
    return base::Err{InputError{"stream did not contain valid UTF-8", {}}};
  }
  return text;
}

base::Result<std::string, CompileError> read_input_file(const std::filesystem::path& path) {
  return read_input_file_at(AT_FDCWD, path, path);
}

base::Result<std::string, CompileError> read_input_file_at(int dir_fd,
                                                           const std::filesystem::path& name,
                                                           const std::filesystem::path& path) {
  return read_input_text_at(dir_fd, name, path).map_error([&](const InputError& error) {
    // The path captured here is the one shown, not `name`, so a read relative to `dir_fd` still
    // reports where the file is.
    return CompileError::io(error.text(path));
  });
}

}  // namespace vrel::runtime::compile
