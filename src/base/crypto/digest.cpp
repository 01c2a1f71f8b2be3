/*
 * Computes SHA-256 digests and HMAC-SHA256 MACs through OpenSSL and renders bytes as lower-case
 * hex; a failing OpenSSL call aborts the process through fatal instead of returning an error.
 */
#include "base/crypto/digest.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vrel::base::crypto {
namespace {

// Prints only which operation failed, then aborts, so callers never see a return.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

std::string sha256(std::string_view data) {
  // EVP_MAX_MD_SIZE is large enough for any digest; len reports the 32 bytes actually written.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A key of length zero still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    fatal("HMAC-SHA256");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // The high nibble comes first, so byte 0xA7 gives "a7" and the output is twice the input
    // length.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace vrel::base::crypto
