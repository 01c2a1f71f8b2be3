// StorageError: the one error of the storage interfaces and their back-ends, io_error for a failed
// file operation, and validate_filename, the check every store applies before a name is used.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vrel::base {
struct FileError;
}

namespace vrel::runtime::storage {

struct StorageError {
  enum class Kind { kIo, kJson, kInvalidFilename };

  Kind kind = Kind::kIo;
  // The I/O error's text, the JSON error's text, or the whole rejected name.
  std::string detail;

  static StorageError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static StorageError json(std::string text) { return {Kind::kJson, std::move(text)}; }
  static StorageError invalid_filename(std::string name) {
    return {Kind::kInvalidFilename, std::move(name)};
  }

  std::string to_string() const;
};

template <class T>
using StorageResult = base::Result<T, StorageError>;

// The I/O error of a failed file operation, with the file layer's text (which names the path).
StorageError io_error(base::FileError e);

// Rejects the empty name, "." and "..", and any name holding '/', '\' or a NUL byte.
StorageResult<void> validate_filename(std::string_view name);

}  // namespace vrel::runtime::storage
