#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace vrel::base {

std::size_t ascii_prefix_length(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Eight bytes at a time while none has its high bit set.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      i += ascii_prefix_length(text.substr(i));
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Hands `emit` the decoded text piece by piece: runs of valid bytes and replacement characters.
template <class Emit>
void decode_pieces(std::string_view bytes, Emit&& emit) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      size_t ascii = i + 1;
      while (ascii < n && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
      emit(bytes.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    // The first continuation byte has a narrower range for some leads: that is what rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    int continuations = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      continuations = 1;
    } else if (b == 0xE0) {
      continuations = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      continuations = 2;
    } else if (b == 0xED) {
      continuations = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      continuations = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      continuations = 3;
    } else if (b == 0xF4) {
      continuations = 3, hi = 0x8F;
    } else {
      emit(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < continuations; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) {
        complete = false;
        break;
      }
    }
    emit(complete ? bytes.substr(i, j - i) : kReplacement);
    i = j;
  }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  // Sized first, so that a large text is allocated once: its growth would otherwise hold an old
  // and a new buffer at once, and a text of stray bytes grows to three times their size.
  std::size_t size = 0;
  decode_pieces(bytes, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  decode_pieces(bytes, [&](std::string_view piece) { out += piece; });
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace vrel::base
