// AWS Signature Version 4 for requests signed in the Authorization header: the canonical
// request, the string to sign, the derived key and the header value. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http/request.h"

namespace vrel::base::objectstore::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  // A temporary credential's token; empty when there is none.
  std::string session_token;
};

struct SigningScope {
  // "YYYYMMDDTHHMMSSZ", the request's X-Amz-Date.
  std::string amz_date;
  std::string region;
  std::string service;
};

struct RequestToSign {
  std::string method;
  // The URL path exactly as sent (already percent-encoded); "/" when empty.
  std::string path;
  // Query parameters not yet encoded; the signer encodes and sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header that is signed, "Host" included, as sent.
  std::vector<http::Header> headers;
  // Lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

// "20130524T000000Z" of a wall time.
std::string amz_date(Clock::WallTime time);

// The query string as it is both signed and sent: names and values encoded, sorted by name
// then value, joined with '&'.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string canonical_request(const RequestToSign& request);
std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request);
// Raw bytes of the key derived from the secret for the scope's date, region and service.
std::string signing_key(std::string_view secret_access_key, const SigningScope& scope);

// "AWS4-HMAC-SHA256 Credential=.../aws4_request,SignedHeaders=...,Signature=...".
std::string authorization_header(const AwsCredentials& credentials, const SigningScope& scope,
                                 const RequestToSign& request);

}  // namespace vrel::base::objectstore::s3
