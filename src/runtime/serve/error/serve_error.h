// ServeError: the error of serve, its controllers and halt. A plain value that carries the display
// text of the error it wraps, so it depends on nothing above base; to_string() is the message.
#pragma once

#include <string>
#include <utility>

namespace vrel::runtime::serve::error {

struct ServeError {
  enum class Kind {
    kCompile,   // "compile error: {}"
    kEvaluate,  // "evaluate error: {}"
    kIo,        // "io error: {}"
    kSync,      // "sync error: {}"
    kParse,     // "parse error: {}", for the messages serve makes itself
    kStorage,   // "storage error: {}"
  };

  Kind kind = Kind::kParse;
  // The wrapped error's display text, or serve's own message.
  std::string detail;

  static ServeError compile(std::string text) { return {Kind::kCompile, std::move(text)}; }
  static ServeError evaluate(std::string text) { return {Kind::kEvaluate, std::move(text)}; }
  static ServeError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static ServeError sync(std::string text) { return {Kind::kSync, std::move(text)}; }
  static ServeError parse(std::string text) { return {Kind::kParse, std::move(text)}; }
  static ServeError storage(std::string text) { return {Kind::kStorage, std::move(text)}; }

  std::string to_string() const;
  bool operator==(const ServeError&) const = default;
};

}  // namespace vrel::runtime::serve::error
