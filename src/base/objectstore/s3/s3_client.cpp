/*
 * Implements ObjectClient for an S3 bucket, or for an S3-compatible endpoint, with requests signed
 * by AWS Signature Version 4 headers. build checks the settings and fixes the host, base URL and
 * bucket path once. Every operation goes through send, which signs and issues one request, and
 * then turns the HTTP status into an ObjectErrorKind by way of failure and status_text.
 * Conditional writes and deletes use If-None-Match and If-Match headers. list follows continuation
 * tokens and merges the pages.
 */
#include "base/objectstore/s3/s3_client.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/objectstore/key_encoding.h"
#include "base/objectstore/s3/list_xml.h"
#include "base/quote.h"

namespace vrel::base::objectstore::s3 {
namespace {

// Unset and empty variables both count as absent, so an empty AWS_REGION falls back to
// AWS_DEFAULT_REGION.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Builds the message "S3 <op> of <quoted key> failed: <detail>", with kind and message only;
// by_stop stays false.
ObjectError failure(ObjectErrorKind kind, std::string_view op, std::string_view key,
                    std::string_view detail) {
  return {kind,
          fmt::format("S3 {} of {} failed: {}", op, quote_found(key, Marks::kSingle), detail)};
}

// Transport errors are always kOther. by_stop is set only for the HTTP layer's kCancelled, so
// callers can tell their own stop from a network failure.
ObjectError transport_failure(std::string_view op, std::string_view key,
                              const http::HttpError& error) {
  ObjectError failed = failure(ObjectErrorKind::kOther, op, key, error.to_string());
  failed.by_stop = error.kind == http::HttpErrorKind::kCancelled;
  return failed;
}

// "http status: 403 (AccessDenied)"; only the error code of the reply is shown, since other
// parts of an S3 error reply can echo what was signed.
std::string status_text(const http::Response& response) {
  // Empty or non-XML bodies, such as those of HEAD replies, give no code, and only the status is
  // shown.
  std::string code = error_code(response.body);
  if (code.empty()) return fmt::format("http status: {}", response.status);
  return fmt::format("http status: {} ({})", response.status, code);
}

bool success(const http::Response& response) {
  return response.status >= 200 && response.status < 300;
}

// The ETag the store gave the object a PUT wrote; empty when the reply has none.
std::string written_version(const http::Response& reply) {
  if (auto etag = reply.header("ETag")) return std::string(*etag);
  return {};
}

}  // namespace

// Credentials are set only when both the key id and the secret are present; with only one of them
// there are none, and build fails. The session token is empty when absent. Region and endpoint
// each prefer the S3-specific or newer variable. The bucket is not read here.
S3Settings s3_settings_from_env() {
  S3Settings settings;
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret) {
    settings.credentials =
        AwsCredentials{*id, *secret, env("AWS_SESSION_TOKEN").value_or(std::string())};
  }
  settings.region = env("AWS_REGION");
  if (!settings.region) settings.region = env("AWS_DEFAULT_REGION");
  settings.endpoint = env("AWS_ENDPOINT_URL_S3");
  if (!settings.endpoint) settings.endpoint = env("AWS_ENDPOINT_URL");
  return settings;
}

// Checks credentials, region and bucket in that order and returns the first failure, then picks
// one of three addressing styles.
Result<std::shared_ptr<S3Client>, std::string> S3Client::build(S3Settings settings,
                                                               const Clock& clock) {
  if (!settings.credentials) {
    return Err{
        std::string("no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY")};
  }
  if (!settings.region || settings.region->empty()) {
    return Err{std::string("no AWS region configured")};
  }
  if (!settings.bucket || settings.bucket->empty()) {
    return Err{std::string("no S3 bucket configured")};
  }
  const std::string& bucket = *settings.bucket;
  std::string base_url;
  std::string host;
  std::string bucket_path;
  if (settings.endpoint) {
    std::string endpoint = *settings.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const std::size_t scheme = endpoint.find("://");
    const std::string_view scheme_name = scheme == std::string::npos
                                             ? std::string_view()
                                             : std::string_view(endpoint).substr(0, scheme);
    if (scheme_name != "http" && scheme_name != "https") {
      return Err{std::string("the S3 endpoint URL must start with http:// or https://")};
    }
    const std::string authority = endpoint.substr(scheme + 3);
    // The authority doubles as the signed Host header, so paths, queries, fragments and user info
    // are refused.
    if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) {
      return Err{std::string("the S3 endpoint URL must be a scheme and a host, with no path")};
    }
    base_url = endpoint;
    host = authority;
    // A custom endpoint always uses path-style addressing, with the bucket as the first path
    // segment.
    bucket_path = "/" + percent_encode(bucket);
  } else if (bucket.find('.') != std::string::npos) {
    // Virtual-hosted names with dots fail certificate checks; such buckets go path-style.
    host = fmt::format("s3.{}.amazonaws.com", *settings.region);
    base_url = "https://" + host;
    bucket_path = "/" + percent_encode(bucket);
  } else {
    // Virtual-hosted style: the bucket is in the host name, bucket_path stays empty, and object
    // paths start at "/".
    host = fmt::format("{}.s3.{}.amazonaws.com", bucket, *settings.region);
    base_url = "https://" + host;
  }
  return std::shared_ptr<S3Client>(new S3Client(
      std::move(*settings.credentials), std::move(*settings.region), bucket, std::move(base_url),
      std::move(host), std::move(bucket_path), settings.list_page_size, settings.limits, clock));
}

// Signs and sends one request. Any HTTP status, errors included, comes back as a Response; only
// transport failures come back as HttpError.
Result<http::Response, http::HttpError> S3Client::send(http::Method method, std::string_view key,
                                                       const Query& query,
                                                       std::vector<http::Header> extra_headers,
                                                       std::optional<std::string_view> body,
                                                       const Bound& bound) {
  // Slashes in the key stay as path separators. Path-style gives "/bucket/a/b"; virtual-hosted
  // gives "/a/b".
  std::string path = bucket_path_ + "/" + percent_encode(key, Slash::kKeep);
  if (key.empty() && bucket_path_.empty()) path = "/";

  RequestToSign to_sign;
  to_sign.method = std::string(http::method_name(method));
  to_sign.path = path;
  to_sign.query = query;
  // The hash covers the exact body sent, or the empty string when there is no body. It goes both
  // into the signature and into x-amz-content-sha256.
  to_sign.payload_hash = crypto::sha256_hex(body.value_or(std::string_view()));
  // One clock reading supplies the date for both the signing scope and the x-amz-date header, so
  // the two agree.
  const SigningScope scope{amz_date(clock_->now()), region_, "s3"};
  to_sign.headers = {{"Host", host_},
                     {"x-amz-content-sha256", to_sign.payload_hash},
                     {"x-amz-date", scope.amz_date}};
  // Temporary credentials need the session token sent and signed with the request.
  if (!credentials_.session_token.empty()) {
    to_sign.headers.push_back({"x-amz-security-token", credentials_.session_token});
  }
  // Extra headers such as If-Match are added before signing, so the signature covers them.
  for (auto& h : extra_headers) to_sign.headers.push_back(std::move(h));

  http::Request request;
  request.method = method;
  const std::string query_text = canonical_query(query);
  request.url = base_url_ + path + (query_text.empty() ? "" : "?" + query_text);
  // The request carries exactly the signed headers, plus Authorization.
  request.headers = to_sign.headers;
  request.header("Authorization", authorization_header(credentials_, scope, to_sign));
  if (body) request.raw_body(std::string(*body), "");

  const std::size_t body_bytes = request.body ? request.body->size() : 0;
  // The body size goes into the send options along with the client's limits, clock and the
  // caller's bound.
  return http::send(request, bucket_send_options(limits_, *clock_, bound, body_bytes));
}

ObjectResult<ObjectData> S3Client::get(std::string_view key, const Bound& bound) {
  auto reply = send(http::Method::kGet, key, {}, {}, std::nullopt, bound);
  if (!reply.ok()) return Err{transport_failure("GET", key, reply.error())};
  if (reply->status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "GET", key, status_text(*reply))};
  }
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "GET", key, status_text(*reply))};
  }
  ObjectData data;
  data.body = std::move(reply->body);
  if (auto etag = reply->header("ETag")) data.version = std::string(*etag);
  return data;
}

ObjectResult<void> S3Client::put(std::string_view key, std::string_view body, const Bound& bound) {
  auto reply = send(http::Method::kPut, key, {}, {}, body, bound);
  if (!reply.ok()) return Err{transport_failure("PUT", key, reply.error())};
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "PUT", key, status_text(*reply))};
  }
  return {};
}

ObjectResult<std::string> S3Client::create(std::string_view key, std::string_view body,
                                           const Bound& bound) {
  // If-None-Match "*" asks S3 to write only when no object exists under the key.
  auto reply = send(http::Method::kPut, key, {}, {{"If-None-Match", "*"}}, body, bound);
  if (!reply.ok()) return Err{transport_failure("conditional PUT", key, reply.error())};
  // 409 is S3's answer when a concurrent conditional write to the same key is still running.
  if (reply->status == 412 || reply->status == 409) {
    return Err{
        failure(ObjectErrorKind::kAlreadyExists, "conditional PUT", key, status_text(*reply))};
  }
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "conditional PUT", key, status_text(*reply))};
  }
  return written_version(*reply);
}

ObjectResult<std::string> S3Client::replace(std::string_view key, std::string_view body,
                                            const std::string& version, const Bound& bound) {
  // An empty version is refused before any request is sent, as kConditionUnsupported.
  if (version.empty()) {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, "conditional PUT", key,
                       "no ETag to match")};
  }
  auto reply = send(http::Method::kPut, key, {}, {{"If-Match", version}}, body, bound);
  if (!reply.ok()) return Err{transport_failure("conditional PUT", key, reply.error())};
  // 404 is checked first, so a vanished object reports kNotFound, not kVersionMismatch.
  if (reply->status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "conditional PUT", key, status_text(*reply))};
  }
  // 409: another conditional write to the key was running; it decides, not this one.
  if (reply->status == 412 || reply->status == 409) {
    return Err{
        failure(ObjectErrorKind::kVersionMismatch, "conditional PUT", key, status_text(*reply))};
  }
  // Either status 501 or an error Code of NotImplemented counts as a refused condition. This check
  // comes after 404, 409 and 412, so those keep their meaning.
  if (reply->status == 501 || error_code(reply->body) == "NotImplemented") {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, "conditional PUT", key,
                       status_text(*reply))};
  }
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "conditional PUT", key, status_text(*reply))};
  }
  return written_version(*reply);
}

ObjectResult<ObjectMeta> S3Client::head(std::string_view key, const Bound& bound) {
  auto reply = send(http::Method::kHead, key, {}, {}, std::nullopt, bound);
  if (!reply.ok()) return Err{transport_failure("HEAD", key, reply.error())};
  if (reply->status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "HEAD", key, status_text(*reply))};
  }
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "HEAD", key, status_text(*reply))};
  }
  ObjectMeta meta;
  // The key comes from the argument; a HEAD reply does not name it.
  meta.key = std::string(key);
  if (auto etag = reply->header("ETag")) meta.version = std::string(*etag);
  // A missing or unparsable Content-Length leaves the size at 0.
  if (auto length = reply->header("Content-Length")) {
    std::from_chars(length->data(), length->data() + length->size(), meta.size);
  }
  return meta;
}

ObjectResult<void> S3Client::remove(std::string_view key,
                                    const std::optional<std::string>& if_version,
                                    const Bound& bound) {
  std::vector<http::Header> headers;
  // Without if_version, no If-Match is sent and the delete is unconditional.
  if (if_version) headers.push_back({"If-Match", *if_version});
  auto reply = send(http::Method::kDelete, key, {}, std::move(headers), std::nullopt, bound);
  if (!reply.ok()) return Err{transport_failure("DELETE", key, reply.error())};
  // 404 maps to kNotFound whether or not a condition was sent.
  if (reply->status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "DELETE", key, status_text(*reply))};
  }
  // 412 means a version mismatch only when a condition was sent; otherwise it falls through to
  // kOther.
  if (if_version && reply->status == 412) {
    return Err{failure(ObjectErrorKind::kVersionMismatch, "DELETE", key, status_text(*reply))};
  }
  if (if_version && (reply->status == 501 || error_code(reply->body) == "NotImplemented")) {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, "DELETE", key, status_text(*reply))};
  }
  if (!success(*reply)) {
    return Err{failure(ObjectErrorKind::kOther, "DELETE", key, status_text(*reply))};
  }
  return {};
}

ObjectResult<Listing> S3Client::list(std::string_view prefix, const Bound& bound) {
  Listing all;
  std::optional<std::string> token;
  // Each pass fetches one page; the token from the previous page continues the listing.
  do {
    // list-type=2 selects ListObjectsV2, and delimiter "/" groups deeper keys into common
    // prefixes.
    Query query = {{"list-type", "2"}, {"prefix", std::string(prefix)}, {"delimiter", "/"}};
    if (token) query.emplace_back("continuation-token", *token);
    // max-keys is sent only when list_page_size_ is positive; otherwise the store's default page
    // size applies.
    if (list_page_size_ > 0) query.emplace_back("max-keys", std::to_string(list_page_size_));
    // The empty key addresses the bucket itself.
    auto reply = send(http::Method::kGet, "", query, {}, std::nullopt, bound);
    if (!reply.ok()) return Err{transport_failure("LIST", prefix, reply.error())};
    if (!success(*reply)) {
      return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, status_text(*reply))};
    }
    auto page = parse_list_page(reply->body);
    // Any failing page fails the whole call, and pages already gathered are dropped.
    if (!page.ok()) return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, page.error())};
    for (auto& object : page->listing.objects) all.objects.push_back(std::move(object));
    for (auto& common : page->listing.common_prefixes) {
      all.common_prefixes.push_back(std::move(common));
    }
    // An untruncated page leaves no token and ends the loop.
    token = std::move(page->next_token);
  } while (token);
  return all;
}

}  // namespace vrel::base::objectstore::s3
