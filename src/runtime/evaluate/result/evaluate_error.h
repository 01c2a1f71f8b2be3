// EvaluateError: the error of every evaluation operation, one value per failure. A plain value
// that carries the texts of the errors it wraps; to_string() is the message users see.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vrel::runtime::evaluate::result {

struct EvaluateError {
  enum class Kind {
    kConnection,             // "connection error: {}"
    kUnexpectedQueryResult,  // "unexpected query result: {}"
    kCommand,                // "command error: {}"
    kMissingConnection,      // the condition name
    kLog,                    // "log error: {}"
    kCompile,                // "compile error: {}"
    kParseCompiledAsset,     // "failed to parse compiled asset: {}"
    kNonSelectQuery,         // "SQL query must be a single SELECT statement ...: {}"
    kCache,                  // "cache error: {}"
    kSerialization,          // "serialization error: {}"
    kSubprocessEnv,          // "subprocess env resolution error: {}"
    kTimeout,                // condition name and whole seconds
    kStopped,                // "evaluation was stopped before it finished"
  };

  Kind kind = Kind::kSerialization;
  // The wrapped error's display text, the message, or the condition name.
  std::string detail;
  // Whole seconds of the timeout; only for kTimeout.
  std::uint64_t seconds = 0;

  static EvaluateError connection(std::string text) { return {Kind::kConnection, std::move(text)}; }
  static EvaluateError unexpected_query_result(std::string text) {
    return {Kind::kUnexpectedQueryResult, std::move(text)};
  }
  static EvaluateError command(std::string text) { return {Kind::kCommand, std::move(text)}; }
  static EvaluateError missing_connection(std::string condition) {
    return {Kind::kMissingConnection, std::move(condition)};
  }
  static EvaluateError log(std::string text) { return {Kind::kLog, std::move(text)}; }
  static EvaluateError compile(std::string text) { return {Kind::kCompile, std::move(text)}; }
  static EvaluateError parse_compiled_asset(std::string text) {
    return {Kind::kParseCompiledAsset, std::move(text)};
  }
  static EvaluateError non_select_query(std::string text) {
    return {Kind::kNonSelectQuery, std::move(text)};
  }
  static EvaluateError cache(std::string text) { return {Kind::kCache, std::move(text)}; }
  static EvaluateError serialization(std::string text) {
    return {Kind::kSerialization, std::move(text)};
  }
  static EvaluateError subprocess_env(std::string text) {
    return {Kind::kSubprocessEnv, std::move(text)};
  }
  static EvaluateError timeout(std::string condition, std::uint64_t seconds) {
    return {Kind::kTimeout, std::move(condition), seconds};
  }
  // The caller stopped the evaluation (Ctrl-C, serve's shutdown): no timeout passed, and what
  // was left undone is no outcome.
  static EvaluateError stopped() { return {Kind::kStopped, {}}; }

  std::string to_string() const;
  bool operator==(const EvaluateError&) const = default;
};

}  // namespace vrel::runtime::evaluate::result
