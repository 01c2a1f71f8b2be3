/*
 * Copies each well-formed UTF-8 sequence through unchanged and writes one U+FFFD for each stray
 * byte or cut-short sequence. It makes a single pass: each lead byte sets how many continuation
 * bytes must follow and the range the first of them must fall in.
 */
#include "base/process/utf8_lossy.h"

namespace vrel::base::process {

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The first continuation byte has a narrower range for some leads: that is what rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    int continuations = 0;
    // The narrowed bounds apply only to the first continuation byte; later ones are checked
    // against 0x80 to 0xBF.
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
      // A byte from 0x80 to 0xC1 or from 0xF5 to 0xFF starts no sequence, so it becomes one U+FFFD
      // on its own.
      out += kReplacement;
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
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // On a failure, j stands at the byte that broke the sequence, not past it, so that byte is
    // read again as a new lead. For example, E2 82 41 gives U+FFFD then "A".
    i = j;
  }
  return out;
}

}  // namespace vrel::base::process
