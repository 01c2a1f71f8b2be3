#include "runtime/export/export_error.h"

#include "base/file.h"
#include "base/quote.h"

namespace vrel::runtime::exporting {

std::string ExportError::to_string() const {
  switch (kind) {
    case Kind::kSqlite:
      return "sqlite error: " + detail;
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kJson:
      return "JSON error: " + detail;
    case Kind::kLog:
      return "log error: " + detail;
    case Kind::kUnknownTable:
      return "unknown table: " + base::quote_found(detail, base::Marks::kNone);
    case Kind::kConnection:
      return "connection error: " + detail;
  }
  return detail;
}

ExportError io_error(base::FileError e) { return ExportError::io(std::move(e.message)); }

}  // namespace vrel::runtime::exporting
