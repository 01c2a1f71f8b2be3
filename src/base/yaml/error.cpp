#include "base/yaml/error.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace vrel::base::yaml {

std::string position_suffix(Mark mark) {
  if (mark.line == 1 && mark.column == 1) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

std::string Error::to_string() const {
  std::string out;
  out.reserve(path.size() + message.size() + 32);
  if (!path.empty()) {
    // The keys are found texts, and so is the path they make: cut as a whole, so that a deep
    // path of long keys gives a message of a few hundred bytes.
    out += quote_found(path, Marks::kNone);
    out += ": ";
  }
  out += message;
  if (mark) out += position_suffix(*mark);
  return out;
}

}  // namespace vrel::base::yaml
