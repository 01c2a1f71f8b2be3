// JSON writers: the state-file form (two-space indentation, no final newline) and the compact
// form, for byte-sorted (nlohmann::json) and declared-order (nlohmann::ordered_json) objects.
// Invalid UTF-8 is replaced by U+FFFD; where text must be UTF-8, check it first (check_utf8).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/result.h"

namespace vrel::base::json {

// One member or element per line, ": " after keys, "[]" and "{}" for empty containers.
std::string dump_state(const nlohmann::json& value);
std::string dump_state(const nlohmann::ordered_json& value);

// No whitespace between tokens.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// Appends `text` as a quoted JSON string, escaped byte for byte as the compact and state forms
// escape it (quote, backslash and control characters; other UTF-8 raw). For writers that stream
// many records without building a value each; `text` must already be valid UTF-8.
void append_string(std::string& out, std::string_view text);

// How many bytes append_string adds for `text`, so a writer can size its output before writing.
std::size_t string_length(std::string_view text);

// Fails with "invalid UTF-8 byte at index {i}: 0x{XX}" (no part of the text is quoted).
Result<void, JsonError> check_utf8(std::string_view text);

// check_utf8 over every string and every key of a value.
Result<void, JsonError> check_strings_utf8(const nlohmann::json& value);
Result<void, JsonError> check_strings_utf8(const nlohmann::ordered_json& value);

}  // namespace vrel::base::json
