/*
 * Shared table rendering for the format commands. Rows are checked to be JSON objects, each
 * column's dotted key path is followed to a value, and that value is flattened to one-line text.
 * The cells are then padded into left-aligned columns. Sizing measures cells in bytes and ignores
 * cells over kMaxSizingCellBytes, while padding counts Unicode scalar values. parse_json_input and
 * json_to_text wrap parsing so that every failure is a FormatError.
 */
#include "interface/format/table.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/json/document.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace vrel::interface::format {

// Flattens recursively: array items are joined with ", " and object members become key=value
// pairs, so ["a",["b","c"]] gives "a, b, c". Objects come out in nlohmann::json's key-sorted
// order.
std::string value_to_display(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += value_to_display(item);
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      std::string out;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key();
        // A member whose value is the empty string is shown as its bare key: {"x":"","y":1} gives
        // "x, y=1".
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        out += '=';
        out += value_to_display(*it);
      }
      return out;
    }
    default:
      // null, booleans and numbers.
      return base::json::dump_compact(value);
  }
}

// Follows the dotted path one member at a time. A missing member, or a step that lands on a
// non-object, gives the text "null", the same text a JSON null renders as. For "evaluation.ready"
// on {"evaluation":{"ready":true}}, the steps are evaluation and then ready, giving "true".
std::string extract_cell(const nlohmann::json& row, std::string_view key_path) {
  const nlohmann::json* current = &row;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key_path.find('.', start);
    // Once no dot is left, dot is npos and dot - start wraps to a huge count, so substr takes the
    // rest of the path.
    const std::string step(key_path.substr(start, dot - start));
    if (!current->is_object()) return "null";
    auto member = current->find(step);
    if (member == current->end()) return "null";
    current = &*member;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return value_to_display(*current);
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Padding counts scalar values rather than bytes, so a multibyte character fills one column.
  // Text already at or past the width gets no padding.
  const std::size_t length = base::count_scalar_values(text);
  if (length < width) out.append(width - length, ' ');
}

std::size_t sizing_width(std::string_view cell) {
  // A longer cell is printed whole but does not widen its column: one huge cell would otherwise
  // pad every other row to its size, multiplying the output by the number of rows.
  return cell.size() <= kMaxSizingCellBytes ? cell.size() : 0;
}

namespace {

// "a number", "an object", "null": what a value is, for a message.
std::string value_kind_text(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  const std::string_view name = value.type_name();
  // The article comes from the type name's first letter: "array" and "object" take "an", while
  // "number" and "boolean" take "a".
  return fmt::format("{} {}", name.front() == 'a' || name.front() == 'o' ? "an" : "a", name);
}

}  // namespace

base::Result<std::string, FormatError> format_table(const nlohmann::json& rows,
                                                    std::span<const ColumnSpec> columns) {
  if (!rows.is_array()) return base::Err{FormatError{"expected JSON array"}};
  // Every row the module returns is an object; anything else is input of another shape, whose
  // table of "null" cells would only hide the mistake.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Element indices are zero-based, so [{},3] fails with "element 1 is a number".
    if (!rows[i].is_object()) {
      return base::Err{FormatError{fmt::format("expected JSON array of objects: element {} is {}",
                                               i, value_kind_text(rows[i]))}};
    }
  }
  std::vector<std::size_t> widths;
  widths.reserve(columns.size());
  for (const ColumnSpec& column : columns) widths.push_back(column.header.size());
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string>& line = cells.emplace_back();
    line.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      line.push_back(extract_cell(row, columns[i].key));
      widths[i] = std::max(widths[i], sizing_width(line.back()));
    }
  }
  std::string out;
  auto append_line = [&](auto cell_at) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Two spaces go only between cells, so the last column keeps its padding as trailing spaces.
      if (i > 0) out += "  ";
      append_padded(out, cell_at(i), widths[i]);
    }
    out += '\n';
  };
  append_line([&](std::size_t i) -> std::string_view { return columns[i].header; });
  for (const auto& line : cells) {
    append_line([&](std::size_t i) -> std::string_view { return line[i]; });
  }
  return out;
}

base::Result<nlohmann::json, FormatError> parse_json_input(std::string_view json_text) {
  auto value = base::json::parse_value(json_text);
  if (!value.ok()) {
    return base::Err{FormatError{fmt::format("invalid JSON: {}", value.error().to_string())}};
  }
  return std::move(value).value();
}

base::Result<std::string, FormatError> json_to_text(std::string_view json_text,
                                                    std::span<const ColumnSpec> columns) {
  const nlohmann::json value = VREL_TRY(parse_json_input(json_text));
  return format_table(value, columns);
}

}  // namespace vrel::interface::format
