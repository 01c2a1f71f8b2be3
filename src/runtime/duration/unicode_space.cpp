/*
 * Finds Unicode white space in UTF-8 by matching the exact lead and continuation bytes of each
 * code point. Trimming and splitting both step through the text with unicode_space_at and advance
 * by the length it returns, so a multi-byte space is never split midway.
 */
#include "runtime/duration/unicode_space.h"

namespace vrel::runtime::duration {

std::size_t unicode_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  // Bytes past the end read as 0, which matches no continuation byte, so a sequence cut short at
  // the end yields 0 and nothing is read out of range.
  auto byte = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xE2) return 0;
  const unsigned char b1 = byte(1);
  const unsigned char b2 = byte(2);
  if (b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = unicode_space_at(text, begin)) begin += n;
  // Walk forward to find where the trailing run starts: UTF-8 cannot be scanned backwards for
  // white space without re-synchronising anyway.
  std::size_t end = begin;
  std::size_t pos = begin;
  // Bytes that are not white space advance one at a time and move `end` just past them. For
  // example, "ab" followed by U+3000 (5 bytes) leaves `end` at 2, so the three-byte space is
  // dropped.
  while (pos < text.size()) {
    if (std::size_t n = unicode_space_at(text, pos)) {
      pos += n;
    } else {
      ++pos;
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_at_unicode_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (std::size_t n = unicode_space_at(text, pos)) pos += n;
    if (pos >= text.size()) break;
    const std::size_t begin = pos;
    while (pos < text.size() && unicode_space_at(text, pos) == 0) ++pos;
    tokens.push_back(text.substr(begin, pos - begin));
  }
  return tokens;
}

}  // namespace vrel::runtime::duration
