// ExportError: the one error of every export operation, and io_error for a failed file operation.
// A plain value whose to_string() is the text users see; safe to copy between threads.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"

namespace vrel::base {
struct FileError;
}

namespace vrel::runtime::exporting {

struct ExportError {
  enum class Kind { kSqlite, kIo, kJson, kLog, kUnknownTable, kConnection };

  Kind kind = Kind::kIo;
  // The display text of the carried error (a SQLite, I/O, JSON, log-store or connection error),
  // or the refused table name exactly as given.
  std::string detail;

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
};

inline std::ostream& operator<<(std::ostream& out, const ExportError& error) {
  return out << error.to_string();
}

template <class T>
using ExportResultOr = base::Result<T, ExportError>;

// The I/O error of a failed file operation, with the file layer's text (which names the path).
ExportError io_error(base::FileError e);

}  // namespace vrel::runtime::exporting
