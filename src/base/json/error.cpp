/*
 * Appends the place to the message only when one is known.
 */
#include "base/json/error.h"

#include <fmt/format.h>

namespace vrel::base::json {

std::string JsonError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

}  // namespace vrel::base::json
