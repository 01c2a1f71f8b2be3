// SHA-256 and HMAC-SHA256. Bytes travel in std::string. Pure functions, any thread; they cannot
// fail short of memory exhaustion, which aborts like a failed allocation would.
#pragma once

#include <string>
#include <string_view>

namespace vrel::base::crypto {

// 32 raw digest bytes.
std::string sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// 32 raw MAC bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of any bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace vrel::base::crypto
