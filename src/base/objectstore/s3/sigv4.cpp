/*
 * Builds a SigV4 Authorization header. Headers and query are normalised into a canonical request,
 * which is hashed with the credential scope into the string to sign. A key chained by HMAC from
 * the secret signs that string. Both the canonical request and SignedHeaders come from
 * canonical_headers of the same list, so they name the same headers in the same order.
 */
#include "base/objectstore/s3/sigv4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/objectstore/key_encoding.h"

namespace vrel::base::objectstore::s3 {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trimmed_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank only marks a pending space, and only once some text exists; the space is written
      // before the next non-blank, so trailing blanks vanish. Example: "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Lower-cased names in order, values of a repeated name joined with ','.
std::vector<std::pair<std::string, std::string>> canonical_headers(
    const std::vector<http::Header>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    std::string name = lower(h.name);
    std::string value = trimmed_value(h.value);
    // The linear search keeps a name at its first position, and a repeat appends its value: "X-A:
    // 1" then "x-a: 2" give x-a with "1,2".
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it != out.end()) {
      it->second += "," + value;
    } else {
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  // Names are unique by now, so this orders by name alone.
  std::sort(out.begin(), out.end());
  return out;
}

std::string signed_header_names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string credential_scope(const SigningScope& scope) {
  // The first eight characters of the YYYYMMDDTHHMMSSZ stamp are its date.
  return fmt::format("{}/{}/{}/aws4_request", scope.amz_date.substr(0, 8), scope.region,
                     scope.service);
}

}  // namespace

std::string amz_date(Clock::WallTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the format's trailing Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(percent_encode(name), percent_encode(value));
  }
  // Sorting after encoding orders by the encoded bytes, and the same string is sent, so signed and
  // sent queries match. An empty query gives an empty string.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

std::string canonical_request(const RequestToSign& request) {
  const auto headers = canonical_headers(request.headers);
  std::string header_block;
  // Each header line ends in its own newline, so with the format's separator a blank line comes
  // before the signed names.
  for (const auto& [name, value] : headers) header_block += name + ":" + value + "\n";
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                     request.path.empty() ? "/" : request.path, canonical_query(request.query),
                     header_block, signed_header_names(headers), request.payload_hash);
}

std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", scope.amz_date, credential_scope(scope),
                     crypto::sha256_hex(canonical_request));
}

std::string signing_key(std::string_view secret_access_key, const SigningScope& scope) {
  // Each step's raw HMAC bytes key the next step; only the final signature is hex-encoded.
  std::string key =
      crypto::hmac_sha256("AWS4" + std::string(secret_access_key), scope.amz_date.substr(0, 8));
  key = crypto::hmac_sha256(key, scope.region);
  key = crypto::hmac_sha256(key, scope.service);
  return crypto::hmac_sha256(key, "aws4_request");
}

std::string authorization_header(const AwsCredentials& credentials, const SigningScope& scope,
                                 const RequestToSign& request) {
  const std::string to_sign = string_to_sign(scope, canonical_request(request));
  const std::string signature = crypto::hex_encode(
      crypto::hmac_sha256(signing_key(credentials.secret_access_key, scope), to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                     credentials.access_key_id, credential_scope(scope),
                     signed_header_names(canonical_headers(request.headers)), signature);
}

}  // namespace vrel::base::objectstore::s3
