// ExportError: the one error of every export operation, io_error for a failed file operation, and
// the errors of the calls an export makes as it reports them. A plain value whose to_string() is
// the text users see; safe to copy between threads; it says whether its caller's stop caused it.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "base/stop_mark.h"

namespace vrel::base {
struct FileError;
}
namespace vrel::runtime::kind::connection {
struct ConnectionError;
}
namespace vrel::runtime::log {
struct LogError;
struct SqliteError;
}  // namespace vrel::runtime::log
namespace vrel::runtime::storage {
struct StorageError;
}

namespace vrel::runtime::exporting {

struct ExportError : base::StopMark<ExportError> {
  enum class Kind { kSqlite, kIo, kJson, kLog, kUnknownTable, kConnection };

  Kind kind = Kind::kIo;
  // The display text of the carried error (a SQLite, I/O, JSON, log-store or connection error),
  // or the refused table name exactly as given.
  std::string detail;

  ExportError() = default;

  static ExportError sqlite(std::string text) { return {Kind::kSqlite, std::move(text)}; }
  // Also the carrier of causes without a variant of their own (a compile error, a storage
  // error, the missing export section): their display text goes in unchanged.
  static ExportError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static ExportError json(std::string text) { return {Kind::kJson, std::move(text)}; }
  static ExportError log(std::string text) { return {Kind::kLog, std::move(text)}; }
  static ExportError unknown_table(std::string name) {
    return {Kind::kUnknownTable, std::move(name)};
  }
  static ExportError connection(std::string text) { return {Kind::kConnection, std::move(text)}; }

  // "sqlite error: {}", "I/O error: {}", "JSON error: {}", "log error: {}", "unknown table: {}"
  // or "connection error: {}".
  std::string to_string() const;

  friend bool operator==(const ExportError&, const ExportError&) = default;

 private:
  ExportError(Kind kind, std::string detail) : kind(kind), detail(std::move(detail)) {}
};

inline std::ostream& operator<<(std::ostream& out, const ExportError& error) {
  return out << error.to_string();
}

template <class T>
using ExportResultOr = base::Result<T, ExportError>;

// The I/O error of a failed file operation, with the file layer's text (which names the path).
ExportError io_error(base::FileError e);

// The error of a failed call as the export reports it, with the call's display text, and marked
// stopped exactly when the call's own error says its caller's stop caused it: a log-store failure
// as kLog, a SQLite statement's as kSqlite, a warehouse call's as kConnection, a bucket call's as
// kIo.
ExportError log_failure(const log::LogError& error);
ExportError sqlite_failure(const log::SqliteError& error);
ExportError connection_failure(const kind::connection::ConnectionError& error);
ExportError storage_failure(const storage::StorageError& error);

}  // namespace vrel::runtime::exporting
