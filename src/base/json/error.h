// JsonError: what the JSON reader and writer report. A plain value; to_string() is the message
// shown to users, with " at line L column C" when the failure has a place in a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vrel::base::json {

// Line counted from 1; column = bytes of that line read so far, so the last byte read is at
// column C (column 0 means nothing of the line was read yet, as at the end of an empty text).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct JsonError {
  // The failure without its place, for readers that put the place in their own words.
  std::string message;
  std::optional<Position> position;

  std::string to_string() const;
};

}  // namespace vrel::base::json
