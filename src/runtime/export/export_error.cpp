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
  return detail;
}

ExportError io_error(base::FileError e) { return ExportError::io(std::move(e.message)); }

namespace {

ExportError stopped_if(bool by_stop, ExportError error) {
  return by_stop ? ExportError::stopped(std::move(error)) : error;
}

}  // namespace

ExportError log_failure(const log::LogError& error) {
  return stopped_if(error.by_stop(), ExportError::log(error.to_string()));
}

ExportError sqlite_failure(const log::SqliteError& error) {
  return stopped_if(error.by_stop, ExportError::sqlite(error.to_string()));
}

ExportError connection_failure(const kind::connection::ConnectionError& error) {
  return stopped_if(error.by_stop, ExportError::connection(error.to_string()));
}

ExportError storage_failure(const storage::StorageError& error) {
  return stopped_if(error.by_stop(), ExportError::io(error.to_string()));
}

}  // namespace vrel::runtime::exporting
