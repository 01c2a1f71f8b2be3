// RSA private keys read from PEM text, RS256 signatures (RSASSA-PKCS1-v1_5 with SHA-256) and
// the public key in DER SubjectPublicKeyInfo form. A PrivateKey is immutable and may be shared
// and used from several threads; it never prompts for a passphrase.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/error.h"
#include "base/result.h"

struct evp_pkey_st;

namespace vrel::base::crypto {

// Which PEM forms a reader takes: "BEGIN PRIVATE KEY" (unencrypted PKCS#8) always, and
// "BEGIN RSA PRIVATE KEY" (PKCS#1) only with kPkcs8OrPkcs1. Encrypted keys are always refused.
enum class KeyForms { kPkcs8Only, kPkcs8OrPkcs1 };

class PrivateKey {
 public:
  // The first private-key block of the text (other blocks, such as certificates, are skipped).
  static Result<PrivateKey, CryptoError> from_pem(std::string_view pem,
                                                  KeyForms forms = KeyForms::kPkcs8OrPkcs1);

  // The RS256 signature of `message` (raw bytes, as long as the modulus).
  Result<std::string, CryptoError> sign_rs256(std::string_view message) const;

  // The public half as DER SubjectPublicKeyInfo, the input of key fingerprints.
  Result<std::string, CryptoError> public_key_der() const;

 private:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// true when `signature` is the RS256 signature of `message` under the DER SubjectPublicKeyInfo
// key; an error only when the key itself cannot be read.
Result<bool, CryptoError> verify_rs256(std::string_view public_key_der, std::string_view message,
                                       std::string_view signature);

// A fresh RSA key as unencrypted PEM text, for tests and stand-in servers (no key is ever
// committed to the repository).
enum class PemForm { kPkcs8, kPkcs1 };
Result<std::string, CryptoError> generate_rsa_key_pem(int bits, PemForm form);

// A compact JWS: base64url(header) "." base64url(claims) "." base64url(RS256 signature). The
// caller passes the exact JSON texts, so key order is the caller's.
Result<std::string, CryptoError> sign_jwt_rs256(const PrivateKey& key, std::string_view header_json,
                                                std::string_view claims_json);

}  // namespace vrel::base::crypto
