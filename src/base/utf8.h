// UTF-8 checks shared by every layer: where a text stops being well-formed UTF-8, and raw bytes
// (a child's output, a file name) turned into text with U+FFFD. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::base {

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), or none.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// How many bytes at the start of `text` are ASCII (below 0x80); read a word at a time.
std::size_t ascii_prefix_length(std::string_view text);

// Each maximal ill-formed subpart (the longest prefix of a valid sequence that cannot be
// completed, or one stray byte) becomes one U+FFFD, as Unicode recommends; valid text passes
// through unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values of well-formed UTF-8 text (the bytes that start a
// sequence); for text that is not well-formed, the bytes that are not continuation bytes.
std::size_t count_scalar_values(std::string_view text);

}  // namespace vrel::base
