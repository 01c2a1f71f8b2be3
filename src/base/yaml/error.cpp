#include "base/yaml/error.h"

#include <fmt/format.h>

namespace vrel::base::yaml {

std::string position_suffix(Mark mark) {
  if (mark.line == 1 && mark.column == 1) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

std::string Error::to_string() const {
  std::string out;
  out.reserve(path.size() + message.size() + 32);
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (mark) out += position_suffix(*mark);
  return out;
}

}  // namespace vrel::base::yaml
