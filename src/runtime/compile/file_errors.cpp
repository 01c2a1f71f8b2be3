#include "runtime/compile/file_errors.h"

#include <utility>

#include "base/utf8.h"

namespace vrel::runtime::compile {

CompileError file_io_error(int error_number) {
  return CompileError::io(base::os_error_text_with_code(error_number));
}

base::Result<std::string, CompileError> read_input_file(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  if (!read.ok()) return base::Err{file_io_error(read.error())};
  std::string text = std::move(read).value();
  if (base::find_invalid_utf8(text)) {
    return base::Err{CompileError::io("stream did not contain valid UTF-8")};
  }
  return text;
}

}  // namespace vrel::runtime::compile
