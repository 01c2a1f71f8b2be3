/*
 * Loads an unencrypted PKCS#8 key from a PEM file, fingerprints its public half and signs RS256
 * tokens whose claims name the upper-cased account and user. load reads and checks the file,
 * parses the key, hashes the DER public key into the fingerprint and stores the qualified names.
 * token then builds the claims for a given issue time and signs them with the fixed header. Names
 * are upper-cased through ICU so non-ASCII names follow a full Unicode mapping.
 */
#include "runtime/kind/connection/snowflake/key_pair.h"

#include <algorithm>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/file.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vrel::runtime::kind::connection::snowflake {

using base::Err;

namespace {

constexpr std::string_view kJwtHeader = R"({"alg":"RS256","typ":"JWT"})";

// The full Unicode upper-case mapping (one character may become several, as "ß" becomes "SS"),
// without any language's tailoring, as the service applies it to the names it compares.
std::string upper_case(std::string_view text) {
  const std::string valid = base::decode_utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // ICU preflight: with a null buffer the call only reports the needed UTF-16 length and sets an
  // overflow status, which must be cleared before the real conversion because ICU calls do nothing
  // when handed a failure status.
  u_strFromUTF8(nullptr, 0, &length, valid.data(), static_cast<int32_t>(valid.size()), &status);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length, nullptr, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  // Any conversion failure gives back the lossily decoded text, not upper-cased, instead of an
  // error.
  if (U_FAILURE(status)) return valid;

  status = U_ZERO_ERROR;
  const int32_t upper_length =
      u_strToUpper(nullptr, 0, wide.data(), length, "", &status);  // "" is the root locale
  // The upper-case text can be longer than its input, so its length comes from a second preflight
  // rather than from length.
  std::u16string upper(static_cast<std::size_t>(upper_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToUpper(upper.data(), upper_length, wide.data(), length, "", &status);
  if (U_FAILURE(status)) return valid;

  status = U_ZERO_ERROR;
  int32_t out_length = 0;
  u_strToUTF8(nullptr, 0, &out_length, upper.data(), upper_length, &status);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, upper.data(), upper_length, &status);
  return U_FAILURE(status) ? valid : out;
}

// Clears a copy of the key text before its memory is given back.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::string qualified_account(std::string_view account) {
  std::string upper = upper_case(account);
  // Only the account has dots replaced: "my.acct" becomes "MY-ACCT".
  std::replace(upper.begin(), upper.end(), '.', '-');
  return upper;
}

std::string qualified_user(std::string_view user) { return upper_case(user); }

std::string jwt_claims_json(std::string_view qualified_account, std::string_view qualified_user,
                            std::string_view fingerprint, std::uint64_t iat) {
  // ordered_json keeps insertion order, so the keys come out as iss, sub, iat, exp rather than
  // sorted.
  nlohmann::ordered_json claims;
  claims["iss"] = fmt::format("{}.{}.SHA256:{}", qualified_account, qualified_user, fingerprint);
  claims["sub"] = fmt::format("{}.{}", qualified_account, qualified_user);
  claims["iat"] = iat;
  // With iat 1000, exp is 1060.
  claims["exp"] = iat + kTokenLifetime;
  return base::json::dump_compact(claims);
}

base::Result<KeyPairSigner, ConnectionError> KeyPairSigner::load(
    std::string_view account, std::string_view user, const std::string& private_key_path) {
  auto read = base::read_file(private_key_path);
  if (!read.ok()) {
    return Err{ConnectionError::auth(
        fmt::format("cannot read private key file: {}", read.error().text()))};
  }
  // Owned by WipedText from here on, so the key text is cleansed on every return, error ones
  // included.
  const WipedText pem{std::move(read).value()};
  // The file is checked as UTF-8 before parsing; this error names the shown path, not a read error
  // text.
  if (base::find_invalid_utf8(pem.text)) {
    return Err{ConnectionError::auth(
        fmt::format("cannot read private key file: {}: the file is not valid UTF-8",
                    base::shown_path(private_key_path)))};
  }
  auto key = base::crypto::PrivateKey::from_pem(pem.text, base::crypto::KeyForms::kPkcs8Only);
  if (!key.ok()) {
    return Err{ConnectionError::auth(
        fmt::format("cannot parse PKCS#8 private key: {}", key.error().to_string()))};
  }
  auto der = key->public_key_der();
  if (!der.ok()) {
    return Err{ConnectionError::auth(
        fmt::format("cannot encode public key: {}", der.error().to_string()))};
  }
  // SHA-256 of the DER public key, Base64-encoded; the same value goes into every token's iss
  // claim.
  std::string fingerprint = base::crypto::base64_encode(base::crypto::sha256(*der));
  return KeyPairSigner(std::move(key).value(), qualified_account(account), qualified_user(user),
                       std::move(fingerprint));
}

base::Result<std::string, ConnectionError> KeyPairSigner::token(std::uint64_t iat) const {
  // Each call signs anew with freshly built claims; nothing is cached between tokens.
  auto jwt = base::crypto::sign_jwt_rs256(key_, kJwtHeader,
                                          jwt_claims_json(account_, user_, fingerprint_, iat));
  if (!jwt.ok()) {
    return Err{
        ConnectionError::auth(fmt::format("JWT encoding failed: {}", jwt.error().to_string()))};
  }
  return std::move(jwt).value();
}

}  // namespace vrel::runtime::kind::connection::snowflake
