// Cryptographically strong random bytes from OpenSSL's generator. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/crypto/error.h"
#include "base/result.h"

namespace vrel::base::crypto {

Result<std::string, CryptoError> random_bytes(std::size_t count);

}  // namespace vrel::base::crypto
