// The table renderer behind the text output: rows of a JSON array, one column per dotted key
// path, every column padded and separated by two spaces. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "interface/format/format_error.h"

namespace vrel::interface::format {

struct ColumnSpec {
  std::string_view header;
  // Dotted path into the row object ("evaluation.ready").
  std::string_view key;
};

// The cell text of a value: null, booleans and numbers as the JSON writer writes them, strings
// bare, arrays joined with ", ", objects as "key=value" pairs in key order joined with ", " (a
// member holding the empty string shows its key alone).
std::string value_to_display(const nlohmann::json& value);

// The cell of `row` under `key_path`: "null" as soon as a step is missing or the value it
// steps into is not an object.
std::string extract_cell(const nlohmann::json& row, std::string_view key_path);

// Appends `text`, then spaces until `width` characters (Unicode scalar values) are written.
void append_padded(std::string& out, std::string_view text, std::size_t width);

// The longest cell, in bytes, that sets its column's width: wider than a terminal shows and than
// any asset name, and small enough that padding every row to it keeps the output linear in the
// input.
inline constexpr std::size_t kMaxSizingCellBytes = 256;

// The width `cell` asks of its column: its length in bytes, or none (0) past
// kMaxSizingCellBytes. Every table sizes its columns with it.
std::size_t sizing_width(std::string_view cell);

// The header line and one line per element, each ending in a line feed. A column is as wide as
// its widest header or cell counted in bytes, and filled with spaces counted in characters, so a
// column holding multi-byte text is wider on screen than its text. Cells longer than
// kMaxSizingCellBytes are left out of that width: they are written whole, without padding, and
// the rest of their line shifts right. "expected JSON array" when `rows` is not an array, and
// "expected JSON array of objects: element {index} is {a number, ...}" when a row is no object.
base::Result<std::string, FormatError> format_table(const nlohmann::json& rows,
                                                    std::span<const ColumnSpec> columns);

// Parses one JSON value ("invalid JSON: {reader's message}") and renders it as format_table.
base::Result<std::string, FormatError> json_to_text(std::string_view json_text,
                                                    std::span<const ColumnSpec> columns);

// Parses one JSON value for a renderer: "invalid JSON: {reader's message}" on failure.
base::Result<nlohmann::json, FormatError> parse_json_input(std::string_view json_text);

}  // namespace vrel::interface::format
