// LogError: the error of the log store and of its row export. Plain value; its display text is
// the user-facing message, and it says whether its caller's stop caused it.
#pragma once

#include <string>

namespace vrel::runtime::log {

struct LogError {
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

  // `error`, marked as caused by its caller's stop (Ctrl-C): the call it ends was cut short
  // because the caller asked for it, at a wait for another connection's lock that the stop ended
  // or a row extraction that the stop ended. Its text stays its own.
  static LogError stopped(LogError error) {
    error.by_stop_ = true;
    return error;
  }
  // Whether the caller's stop caused this failure (see stopped()). The one way to tell a stop
  // from a failure: any other failure is not one, even when the stop came with it.
  bool by_stop() const { return by_stop_; }

  std::string to_string() const;

 private:
  LogError(Kind kind, std::string detail) : kind(kind), detail(std::move(detail)) {}

  bool by_stop_ = false;
};

}  // namespace vrel::runtime::log
