#include "interface/format/ls_text.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vrel::interface::format {

base::Result<std::string, FormatError> ls_to_text(std::string_view json_text) {
  const nlohmann::json listing = VREL_TRY(parse_json_input(json_text));
  std::string out;
  bool wrote_section = false;
  for (const LsSection& section : kLsSections) {
    if (!listing.is_object()) break;
    auto rows = listing.find(std::string(section.key));
    if (rows == listing.end() || !rows->is_array() || rows->empty()) continue;
    if (wrote_section) out += '\n';
    wrote_section = true;
    out += section.title;
    out += '\n';
    out += VREL_TRY(format_table(*rows, section.columns));
  }
  return out;
}

}  // namespace vrel::interface::format
