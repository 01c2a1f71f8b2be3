// LogError: the error of the log store and of its row export. Plain value; its display text is
// the user-facing message, and it says whether its caller's stop caused it.
#pragma once

#include <string>

#include "base/stop_mark.h"

namespace vrel::runtime::log {

struct LogError : base::StopMark<LogError> {
  enum class Kind { kSqlite, kIo, kInvalidTimestamp, kInvalidAssetName };

  Kind kind = Kind::kSqlite;
  // The SQLite or I/O error text, the whole timestamp, or the rejected asset name.
  std::string detail;

  LogError() = default;

  static LogError sqlite(std::string text) { return {Kind::kSqlite, std::move(text)}; }
  static LogError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static LogError invalid_timestamp(std::string text) {
    return {Kind::kInvalidTimestamp, std::move(text)};
  }
  static LogError invalid_asset_name(std::string name) {
    return {Kind::kInvalidAssetName, std::move(name)};
  }

  std::string to_string() const;

 private:
  LogError(Kind kind, std::string detail) : kind(kind), detail(std::move(detail)) {}
};

}  // namespace vrel::runtime::log
