/*
 * Encodes bytes to Base64 text and decodes it back, using one pair of routines for both alphabets;
 * the public functions only choose the standard alphabet with padding or the URL-safe one without.
 * Encoding packs three bytes into 24 bits and emits four 6-bit indices into the alphabet. Decoding
 * shifts 6 bits per character into an accumulator and takes out a byte whenever 8 are held.
 */
#include "base/crypto/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vrel::base::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStandard only in its last two characters; both are indexed by a 6-bit value from 0
// to 63.
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Room for every group of four, with a partial group rounded up: 5 bytes give (5+2)/3*4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two leftover bytes give three characters: "Ma" is 0x4D6100, whose indices are 19, 22 and 4,
    // so the output is "TWE" plus one "=".
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string, CryptoError> decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> value;
  value.fill(-1);
  // Every byte outside the alphabet keeps -1, '=' included, so a pad inside the data is rejected
  // as a bad character.
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Err{CryptoError{"invalid Base64 length"}};
    std::size_t pads = 0;
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  } else if (text.size() % 4 == 1) {
    return Err{CryptoError{"invalid Base64 length"}};
  }

  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Err{CryptoError{fmt::format("invalid Base64 character at offset {}", i)}};
    }
    // Overflow of acc only drops high bits that were already emitted, because each byte is taken
    // from the lowest held bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One leftover character holds only 6 bits, too few for a byte.
  if (data_len % 4 == 1) return Err{CryptoError{"invalid Base64 length"}};
  if ((acc & ((1u << bits) - 1)) != 0) return Err{CryptoError{"invalid Base64 trailing bits"}};
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string, CryptoError> base64_decode(std::string_view text) {
  return decode(text, kStandard, true);
}
Result<std::string, CryptoError> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe, false);
}

}  // namespace vrel::base::crypto
