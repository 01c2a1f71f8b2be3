// Base64 of RFC 4648: the standard alphabet padded with "=", and the URL-safe alphabet without
// padding (JWT segments). Bytes travel in std::string. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/error.h"
#include "base/result.h"

namespace vrel::base::crypto {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Strict: only the alphabet, whole groups of four with correct padding (standard) or no
// padding at all (URL-safe), and unused bits zero. No whitespace is skipped.
Result<std::string, CryptoError> base64_decode(std::string_view text);
Result<std::string, CryptoError> base64url_decode(std::string_view text);

}  // namespace vrel::base::crypto
