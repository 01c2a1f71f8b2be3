// How fakes and tests read a compact RS256 JWT the client under test signed: its decoded header
// and claims and whether the signature verifies with the test's public key. Pure functions.
// Header-only, since only the tests that link vrel_base_crypto use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/base64.h"
#include "base/crypto/rsa.h"

namespace vrel::testing {

struct ReadJwt {
  std::string header;  // the decoded JSON texts, empty where a part is not base64url
  std::string claims;
  bool signature_ok = false;
};

// None when `jwt` is not three dot-separated parts. The signature is checked against
// `public_der` (DER); with an empty key it counts as not verified.
inline std::optional<ReadJwt> read_jwt(std::string_view jwt, std::string_view public_der) {
  const auto dot1 = jwt.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  ReadJwt out;
  auto header = base::crypto::base64url_decode(jwt.substr(0, dot1));
  auto claims = base::crypto::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base::crypto::base64url_decode(jwt.substr(dot2 + 1));
  if (header.ok()) out.header = *header;
  if (claims.ok()) out.claims = *claims;
  if (signature.ok() && !public_der.empty()) {
    auto verified = base::crypto::verify_rs256(public_der, jwt.substr(0, dot2), *signature);
    out.signature_ok = verified.ok() && *verified;
  }
  return out;
}

}  // namespace vrel::testing
