/*
 * Wraps OpenSSL for RSA. PrivateKey::from_pem walks PEM blocks to the first unencrypted PKCS#8 or
 * PKCS#1 key, then shares the EVP_PKEY through a shared_ptr; that key signs RS256 or exports its
 * public half as DER. verify_rs256, generate_rsa_key_pem and sign_jwt_rs256 build on the same
 * primitives. Failures carry OpenSSL's reason text through failure(), and scoped owners release
 * the OpenSSL objects on each return path.
 */
#include "base/crypto/rsa.h"

#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/crypto/base64.h"

namespace vrel::base::crypto {
namespace {

// OpenSSL's reason for the last failure ("wrong tag", ...): never holds input bytes. Empties
// the thread's error queue so no stale entry misleads a later caller.
std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Prefixes the caller's context, giving for example "malformed public key: " followed by OpenSSL's
// reason.
CryptoError failure(std::string_view what) {
  return CryptoError{fmt::format("{}: {}", what, openssl_reason())};
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Hands the key to a shared_ptr whose deleter is EVP_PKEY_free, so copies of PrivateKey share one
// EVP_PKEY that is freed with the last copy.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

// One PEM block as OpenSSL hands it out; the DER bytes are wiped when released.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

}  // namespace

Result<PrivateKey, CryptoError> PrivateKey::from_pem(std::string_view pem, KeyForms forms) {
  // BIO_new_mem_buf takes an int length, so longer text could not be passed to it.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return Err{CryptoError{"private key text is too long"}};
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Err{failure("cannot read private key")};
  // Each pass reads the next PEM block; blocks with any other name fall through to continue, and
  // running out of blocks ends the loop with an error.
  while (true) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      // Reaching the end of input also leaves an entry in the error queue; it is cleared so it
      // does not surface later.
      ERR_clear_error();
      return Err{CryptoError{"no PEM private key found"}};
    }
    const std::string_view name = block.name;
    // The d2i parsers advance the pointer they are given, so a copy is passed and block.data stays
    // intact for freeing.
    const unsigned char* p = block.data;
    EVP_PKEY* key = nullptr;
    if (name == "ENCRYPTED PRIVATE KEY") {
      return Err{CryptoError{"encrypted private keys are not supported"}};
    } else if (name == "PRIVATE KEY") {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.length));
      if (info) key = EVP_PKCS82PKEY(info.get());
      if (key == nullptr) return Err{failure("malformed PKCS#8 private key")};
    } else if (name == "RSA PRIVATE KEY") {
      if (forms == KeyForms::kPkcs8Only) {
        return Err{CryptoError{"expected a PKCS#8 key (BEGIN PRIVATE KEY), found PKCS#1"}};
      }
      // Encrypted PKCS#1 keys state their cipher in the PEM headers, so any mention of ENCRYPTED
      // there refuses the block.
      if (block.header != nullptr && std::strstr(block.header, "ENCRYPTED") != nullptr) {
        return Err{CryptoError{"encrypted private keys are not supported"}};
      }
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, block.length);
      if (key == nullptr) return Err{failure("malformed PKCS#1 private key")};
    } else {
      continue;
    }
    // The key is owned before the RSA check, so a PKCS#8 key of another algorithm is still freed
    // on that error return.
    auto owned = own(key);
    if (EVP_PKEY_is_a(key, "RSA") != 1) return Err{CryptoError{"not an RSA private key"}};
    return PrivateKey(std::move(owned));
  }
}

Result<std::string, CryptoError> PrivateKey::sign_rs256(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return Err{failure("cannot start RS256 signature")};
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  // The first call, with a null buffer, only reports the maximum signature length; the second call
  // writes the signature and updates length.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    return Err{failure("RS256 signature failed")};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    return Err{failure("RS256 signature failed")};
  }
  signature.resize(length);
  return signature;
}

Result<std::string, CryptoError> PrivateKey::public_key_der() const {
  unsigned char* der = nullptr;
  // Because der starts null, i2d_PUBKEY allocates the buffer itself, and that buffer is freed
  // after the copy.
  const int length = i2d_PUBKEY(key_.get(), &der);
  if (length <= 0) return Err{failure("cannot encode public key")};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

Result<bool, CryptoError> verify_rs256(std::string_view public_key_der, std::string_view message,
                                       std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_key_der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size()));
  if (raw == nullptr) return Err{failure("malformed public key")};
  auto key = own(raw);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, raw) != 1) {
    return Err{failure("cannot start RS256 verification")};
  }
  // Any result other than 1, a wrong signature included, yields false rather than an error; the
  // queue is cleared because that outcome is not a failure here.
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return rc == 1;
}

Result<std::string, CryptoError> generate_rsa_key_pem(int bits, PemForm form) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (raw == nullptr) return Err{failure("RSA key generation failed")};
  auto key = own(raw);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Err{failure("RSA key generation failed")};
  // kPkcs8 writes BEGIN PRIVATE KEY and the traditional form writes BEGIN RSA PRIVATE KEY; the
  // null cipher arguments leave both unencrypted.
  const int ok =
      form == PemForm::kPkcs8
          ? PEM_write_bio_PrivateKey(bio.get(), raw, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(bio.get(), raw, nullptr, nullptr, 0, nullptr,
                                                 nullptr);
  if (ok != 1) return Err{failure("cannot write RSA key")};
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into the string before bio releases
  // that memory on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string, CryptoError> sign_jwt_rs256(const PrivateKey& key, std::string_view header_json,
                                                std::string_view claims_json) {
  // Header and claims are encoded unpadded exactly as given, and the signature covers precisely
  // the text before the second dot.
  std::string signing_input = base64url_encode(header_json) + "." + base64url_encode(claims_json);
  const std::string signature = VREL_TRY(key.sign_rs256(signing_input));
  return signing_input + "." + base64url_encode(signature);
}

}  // namespace vrel::base::crypto
