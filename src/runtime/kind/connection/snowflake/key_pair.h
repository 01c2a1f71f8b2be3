// KeyPairSigner: the key-pair tokens of one Snowflake user. The private key is read and parsed
// once per statement and signs a fresh token for each request of that statement. Immutable once
// loaded; any thread. Neither the key nor a token ever goes into an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/rsa.h"
#include "base/result.h"
#include "runtime/kind/connection/connection_error.h"

namespace vrel::runtime::kind::connection::snowflake {

// Seconds from a token's `iat` to its `exp`.
inline constexpr std::uint64_t kTokenLifetime = 60;

// The account as tokens name it: upper-cased, every "." turned into "-".
std::string qualified_account(std::string_view account);
// The user as tokens name it: upper-cased, dots kept.
std::string qualified_user(std::string_view user);

// The compact claims {"iss","sub","iat","exp"} in this order: iss is
// "{account}.{user}.SHA256:{fingerprint}", sub "{account}.{user}", exp = iat + 60.
std::string jwt_claims_json(std::string_view qualified_account, std::string_view qualified_user,
                            std::string_view fingerprint, std::uint64_t iat);

class KeyPairSigner {
 public:
  // Reads the PEM file and accepts only an unencrypted PKCS#8 RSA key (nothing ever asks for a
  // passphrase). Auth errors: "cannot read private key file: {}", "cannot parse PKCS#8 private
  // key: {}", "cannot encode public key: {}".
  static base::Result<KeyPairSigner, ConnectionError> load(std::string_view account,
                                                           std::string_view user,
                                                           const std::string& private_key_path);

  // Standard Base64 of the SHA-256 of the public key's DER SubjectPublicKeyInfo (44 characters).
  const std::string& fingerprint() const { return fingerprint_; }

  // An RS256 token issued at `iat` (whole seconds since the Unix epoch). Auth error: "JWT
  // encoding failed: {}".
  base::Result<std::string, ConnectionError> token(std::uint64_t iat) const;

 private:
  KeyPairSigner(base::crypto::PrivateKey key, std::string account, std::string user,
                std::string fingerprint)
      : key_(std::move(key)),
        account_(std::move(account)),
        user_(std::move(user)),
        fingerprint_(std::move(fingerprint)) {}

  base::crypto::PrivateKey key_;
  std::string account_;
  std::string user_;
  std::string fingerprint_;
};

}  // namespace vrel::runtime::kind::connection::snowflake
