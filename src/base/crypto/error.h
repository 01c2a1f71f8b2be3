// CryptoError: the failure of a crypto helper. Its text names what went wrong and never holds
// key material, input bytes or secrets.
#pragma once

#include <string>

namespace vrel::base::crypto {

struct CryptoError {
  std::string message;

  std::string to_string() const { return message; }
};

}  // namespace vrel::base::crypto
