// AuthError: why no access token could be had. kAuth for credentials that cannot be read,
// parsed or signed with; kHttp for the token request and its reply. Texts hold no secret.
#pragma once

#include <string>

namespace vrel::base::google_auth {

struct AuthError {
  enum class Kind { kAuth, kHttp };
  Kind kind = Kind::kAuth;
  std::string message;
  // kHttp: the caller's stop ended the token request, not the token service or a time limit.
  bool by_stop = false;

  static AuthError auth(std::string text) { return {Kind::kAuth, std::move(text)}; }
  static AuthError http(std::string text) { return {Kind::kHttp, std::move(text)}; }

  std::string to_string() const { return message; }
};

}  // namespace vrel::base::google_auth
