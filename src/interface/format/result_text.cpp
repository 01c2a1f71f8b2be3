/*
 * Each formatter parses the text and renders one table from its fixed column specs through
 * json_to_text.
 */
#include "interface/format/result_text.h"

namespace vrel::interface::format {

base::Result<std::string, FormatError> format_evaluate_text(std::string_view json_text) {
  return json_to_text(json_text, kEvaluateColumns);
}

base::Result<std::string, FormatError> format_status_text(std::string_view json_text) {
  return json_to_text(json_text, kStatusColumns);
}

}  // namespace vrel::interface::format
