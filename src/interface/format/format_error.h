// FormatError: why a text could not be rendered from the JSON it was given. A plain value; its
// text is the whole message shown to the user.
#pragma once

#include <string>

namespace vrel::interface::format {

struct FormatError {
  std::string message;

  std::string to_string() const { return message; }
};

}  // namespace vrel::interface::format
