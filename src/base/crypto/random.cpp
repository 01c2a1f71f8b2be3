/*
 * Fills a string of the requested size from OpenSSL's RAND_bytes, which takes an int count (hence
 * the INT_MAX cap); a count of zero returns an empty string without calling it.
 */
#include "base/crypto/random.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace vrel::base::crypto {

Result<std::string, CryptoError> random_bytes(std::size_t count) {
  if (count > static_cast<std::size_t>(INT_MAX)) {
    return Err{CryptoError{"too many random bytes requested"}};
  }
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    ERR_clear_error();
    return Err{CryptoError{"the random generator failed"}};
  }
  return out;
}

}  // namespace vrel::base::crypto
