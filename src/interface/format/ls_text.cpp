/*
 * Turns the resource listing JSON into text by walking kLsSections in their declared order. Each
 * section present in the object is formatted with format_table and written under its title.
 */
#include "interface/format/ls_text.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vrel::interface::format {

base::Result<std::string, FormatError> ls_to_text(std::string_view json_text) {
  const nlohmann::json listing = VREL_TRY(parse_json_input(json_text));
  const auto has_section = [&](const LsSection& section) {
    return listing.contains(std::string(section.key));
  };
  // Anything else would print nothing at all, as an empty listing does.
  if (!listing.is_object() ||
      std::none_of(std::begin(kLsSections), std::end(kLsSections), has_section)) {
    return base::Err{
        FormatError{"expected JSON object with assets, connections, conditions or syncs"}};
  }
  std::string out;
  bool wrote_section = false;
  for (const LsSection& section : kLsSections) {
    auto rows = listing.find(std::string(section.key));
    if (rows == listing.end()) continue;
    // The table is built before the emptiness check, so a member that is not an array of objects
    // fails even where it would have been skipped. An empty array passes format_table and is then
    // left out.
    auto table = format_table(*rows, section.columns);
    if (!table.ok()) {
      return base::Err{FormatError{fmt::format("{}: {}", section.key, table.error().message)}};
    }
    if (rows->empty()) continue;
    // The flag puts the blank line only between written sections, never before the first.
    if (wrote_section) out += '\n';
    wrote_section = true;
    out += section.title;
    out += '\n';
    out += *table;
  }
  return out;
}

}  // namespace vrel::interface::format
