/*
 * Renders an ExportError as user-facing text, and turns file, log-store, SQLite, warehouse and
 * bucket call errors into ExportErrors, carrying over whether the caller's stop caused each.
 */
#include "runtime/export/export_error.h"

#include "base/file.h"
#include "base/quote.h"
#include "runtime/kind/connection/connection_error.h"
#include "runtime/log/log_error.h"
#include "runtime/log/sqlite.h"
#include "runtime/storage/storage_error.h"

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
  // Reached only for a Kind value outside the enumerators, such as one cast from an integer; then
  // the bare detail is shown.
  return detail;
}

// Takes the FileError by value so its message is moved into the ExportError rather than copied.
ExportError io_error(base::FileError e) { return ExportError::io(std::move(e.message)); }

// Log-store and bucket errors report the stop through by_stop(); SQLite and connection errors
// carry it as a by_stop field.
ExportError log_failure(const log::LogError& error) {
  return ExportError::stopped(ExportError::log(error.to_string()), error.by_stop());
}

ExportError sqlite_failure(const log::SqliteError& error) {
  return ExportError::stopped(ExportError::sqlite(error.to_string()), error.by_stop);
}

ExportError connection_failure(const kind::connection::ConnectionError& error) {
  return ExportError::stopped(ExportError::connection(error.to_string()), error.by_stop);
}

ExportError storage_failure(const storage::StorageError& error) {
  return ExportError::stopped(ExportError::io(error.to_string()), error.by_stop());
}

}  // namespace vrel::runtime::exporting
