// The error of the YAML layer: a message plus, where the read mode reports them, the key path and
// the text position of the value that failed. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vrel::base::yaml {

// A position in the text, line and column counted from 1.
struct Mark {
  uint32_t line = 1;
  uint32_t column = 1;
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct Error {
  // The reader's message, e.g. "missing field `name`"; for a syntax fault the parser's whole
  // description, positions included.
  std::string message;
  // Key path of the failing value ("spec.onDrift[0].sync"), its keys whole; empty when not
  // reported.
  std::string path;
  // Position of the failing value; absent when not reported.
  std::optional<Mark> mark;

  // "{path}: {message} at line L column C"; the path part, cut through base::quote_found, only
  // when there is a path, the position only when there is one and it is not line 1 column 1.
  std::string to_string() const;
};

// " at line L column C", or "" at line 1 column 1 (the start of the text is no information).
std::string position_suffix(Mark mark);

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.to_string();
}

}  // namespace vrel::base::yaml
