/*
 * Writes JSON text in two ways: through nlohmann's dump for whole values, and through
 * append_string for writers that stream strings themselves. string_length predicts append_string's
 * output byte for byte, because both walk the text with the same plain_prefix_length scan and
 * escape the same bytes in the same way. The UTF-8 checks report the first bad byte of a string or
 * key by its index in that string.
 */
#include "base/json/write.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vrel::base::json {
namespace {

// Bytes that are not valid UTF-8 are written as U+FFFD instead of making dump throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// How many bytes at the start of `text` need no escaping (no control character, quote or
// backslash), tested eight at a time: a word holds such a byte exactly when one of the bit
// tricks below leaves a high bit set.
std::size_t plain_prefix_length(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A byte at or above 0x80 has its high bit cleared by ~x, so multi-byte UTF-8 never stops the
  // scan.
  auto has_zero = [&](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Set when some byte is below 0x20. XOR with a repeated quote or backslash turns a matching
    // byte into zero for has_zero.
    const bool below_space = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
    // The word test only shows that a word holds such a byte. i stays at the word's start, and the
    // byte loop below finds the exact byte and also covers the last fewer-than-eight bytes.
    if (below_space || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'))) break;
  }
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\') break;
    ++i;
  }
  return i;
}

template <class J>
Result<void, JsonError> check_strings(const J& value) {
  // Stops at the first bad string; its index counts within that string, not within the whole
  // value.
  if (value.is_string()) return check_utf8(value.template get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) VREL_TRY_VOID(check_strings(item));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      VREL_TRY_VOID(check_utf8(it.key()));
      VREL_TRY_VOID(check_strings(it.value()));
    }
  }
  return {};
}

}  // namespace

// Indent 2 with ensure_ascii off, so non-ASCII UTF-8 is written raw.
std::string dump_state(const nlohmann::json& value) { return value.dump(2, ' ', false, kReplace); }
std::string dump_state(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, kReplace);
}
std::string dump_compact(const nlohmann::json& value) {
  // An indent of -1 is nlohmann's compact form.
  return value.dump(-1, ' ', false, kReplace);
}
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

std::size_t string_length(std::string_view text) {
  std::size_t length = 2;  // the quotes
  std::size_t i = 0;
  for (;;) {
    const std::size_t plain = plain_prefix_length(text.substr(i));
    length += plain;
    i += plain;
    if (i == text.size()) break;
    // Must list the same bytes as append_string's switch, or the predicted size would differ. For
    // example, a, a quote and 0x01 give 2 + 1 + 2 + 6 = 11.
    switch (text[i++]) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        length += 2;
        break;
      default:
        length += 6;  // \u00XX
    }
  }
  return length;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  for (;;) {
    const std::size_t plain = plain_prefix_length(text.substr(i));
    out.append(text.data() + i, plain);
    i += plain;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i++]);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out += '"';
}

Result<void, JsonError> check_utf8(std::string_view text) {
  auto bad = find_invalid_utf8(text);
  if (!bad) return {};
  // The index is a byte offset into `text`, and the error carries no document position.
  return Err{JsonError{fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", *bad,
                                   static_cast<unsigned char>(text[*bad])),
                       std::nullopt}};
}

Result<void, JsonError> check_strings_utf8(const nlohmann::json& value) {
  return check_strings(value);
}
Result<void, JsonError> check_strings_utf8(const nlohmann::ordered_json& value) {
  return check_strings(value);
}

}  // namespace vrel::base::json
