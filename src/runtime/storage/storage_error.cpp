/*
 * Renders a StorageError for display with a label for each kind. Also rejects names that would
 * escape or break a store's key or file layout.
 */
#include "runtime/storage/storage_error.h"

#include "base/file.h"
#include "base/quote.h"

namespace vrel::runtime::storage {

std::string StorageError::to_string() const {
  switch (kind) {
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kJson:
      return "failed to serialize/deserialize: " + detail;
    case Kind::kInvalidFilename:
      return "invalid filename: " + base::quote_found(detail, base::Marks::kNone);
  }
  return detail;
}

StorageError io_error(base::FileError e) { return StorageError::io(std::move(e.message)); }

StorageResult<void> validate_filename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Err{StorageError::invalid_filename(std::string(name))};
  }
  return {};
}

}  // namespace vrel::runtime::storage
