/*
 * Defines the two helpers that are not templates: two-space indentation, and the "ok"-or-message
 * form of a Result.
 */
#include "section_yaml.h"

namespace vrel::runtime::kind::testing {

std::string indent(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // Empty lines get no indent, so "a\n\nb" becomes "  a\n\n  b".
    if (line_start && c != '\n') out += "  ";
    out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string outcome(const base::Result<void, KindError>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

}  // namespace vrel::runtime::kind::testing
