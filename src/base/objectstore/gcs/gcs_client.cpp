/*
 * Implements the object store calls on a Google Cloud Storage bucket through its JSON API. Every
 * call goes through send, which takes a token from access_token, adds it as a bearer header and
 * sends with bucket_send_options. Each request is thereby bound by the caller's stop and deadline
 * and by the stall and request limits. The token is cached under token_mutex_ until a margin
 * before its announced expiry, and it is dropped on a 401 reply. Each call maps statuses to
 * ObjectErrorKind itself; conditional writes and deletes send ifGenerationMatch, where "0" means
 * the object must not exist yet.
 */
#include "base/objectstore/gcs/gcs_client.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/google_auth/credentials.h"
#include "base/google_auth/token.h"
#include "base/http/endpoints.h"
#include "base/json/document.h"
#include "base/objectstore/key_encoding.h"
#include "base/quote.h"

namespace vrel::base::objectstore::gcs {
namespace {

// A token is given up this long before the expiry its reply announced.
constexpr std::chrono::seconds kTokenMargin{60};

ObjectError failure(ObjectErrorKind kind, std::string_view op, std::string_view key,
                    std::string_view detail) {
  // Every message names GCS, the operation and the quoted key, then the detail, such as "http
  // status: 500".
  return {kind,
          fmt::format("GCS {} of {} failed: {}", op, quote_found(key, Marks::kSingle), detail)};
}

std::string status_text(const http::Response& response) {
  return fmt::format("http status: {}", response.status);
}

bool success(const http::Response& response) {
  return response.status >= 200 && response.status < 300;
}

// GCS writes generations and sizes as decimal texts; older fakes write numbers.
std::string number_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  // Floats, null and any other kind give an empty text.
  return {};
}

Result<ObjectMeta, std::string> object_meta(const nlohmann::json& item) {
  // A resource without a string name fails; generation and size are optional.
  if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
    return Err{std::string("an object resource has no name")};
  }
  ObjectMeta meta;
  meta.key = item["name"].get<std::string>();
  if (item.contains("generation")) meta.version = number_text(item["generation"]);
  if (item.contains("size")) {
    const std::string size = number_text(item["size"]);
    // A size text that is empty or does not start with digits leaves meta.size at its default,
    // since from_chars writes nothing on failure.
    std::from_chars(size.data(), size.data() + size.size(), meta.size);
  }
  return meta;
}

// Replies go through the strict reader: its depth limit keeps a hostile or broken peer from
// spending our time and memory on deeply nested text.
Result<nlohmann::json, std::string> reply_json(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value.ok()) return Err{fmt::format("the reply is not JSON: {}", value.error().to_string())};
  return std::move(value).value();
}

}  // namespace

std::filesystem::path default_credentials_file() {
  const char* named = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
  // An empty variable counts as unset and falls through to the default credentials path.
  if (named != nullptr && *named != '\0') return named;
  return google_auth::default_adc_path();
}

Result<std::shared_ptr<GcsClient>, std::string> GcsClient::build(GcsSettings settings,
                                                                 const Clock& clock) {
  if (settings.bucket.empty()) return Err{std::string("no GCS bucket configured")};
  // The credentials path is chosen once here, so a later change to the environment variable does
  // not reach this client.
  std::filesystem::path file = settings.credentials_file.value_or(default_credentials_file());
  return std::shared_ptr<GcsClient>(
      new GcsClient(std::move(settings.bucket), std::move(file), settings.limits, clock));
}

Result<std::string, google_auth::AuthError> GcsClient::access_token(const Bound& bound) {
  std::lock_guard lock(token_mutex_);
  // A cached token is reused only while the monotonic clock is before its valid-until time. The
  // mutex is held through the fetch below, so concurrent callers wait for one fetch instead of
  // each fetching its own.
  if (!token_.empty() && token_valid_until_ && clock_->monotonic() < *token_valid_until_) {
    return token_;
  }
  google_auth::TokenOptions options;
  options.clock = clock_;
  // The token request runs under the caller's bound and the same request limits as a bucket call.
  options.send = bucket_send_options(limits_, *clock_, bound);
  // The token service's errors are judged by the token layer from their statuses.
  options.send.error_status_fails = true;
  options.send.max_body = http::kMaxReplyBody;
  auto token = VREL_TRY(
      google_auth::token_from_adc_path(credentials_file_, google_auth::kStorageScope, options));
  // Example: an expires_in of 3600 s caches the token for 3540 s. A token with no expiry, or one
  // of 60 s or less, is still returned but not cached, so the next call fetches again.
  if (token.expires_in && *token.expires_in > kTokenMargin) {
    token_ = token.token;
    token_valid_until_ = clock_->monotonic() + (*token.expires_in - kTokenMargin);
  } else {
    forget_token_locked();
  }
  return std::move(token.token);
}

void GcsClient::forget_token() {
  std::lock_guard lock(token_mutex_);
  forget_token_locked();
}

// Callers must hold token_mutex_.
void GcsClient::forget_token_locked() {
  token_.clear();
  token_valid_until_.reset();
}

ObjectResult<http::Response> GcsClient::send(std::string_view op, std::string_view key,
                                             http::Request request, const Bound& bound) {
  auto token = access_token(bound);
  if (!token.ok()) {
    ObjectError failed =
        failure(ObjectErrorKind::kOther, op, key,
                fmt::format("cannot get an access token: {}", token.error().to_string()));
    // by_stop tells the caller whether the failure came from its own stop request rather than from
    // the store.
    failed.by_stop = token.error().by_stop;
    return Err{std::move(failed)};
  }
  request.header("Authorization", "Bearer " + *token);
  // The body size lengthens the request limit, so large uploads get more time.
  const std::size_t body_bytes = request.body ? request.body->size() : 0;
  auto reply = http::send(request, bucket_send_options(limits_, *clock_, bound, body_bytes));
  if (!reply.ok()) {
    ObjectError failed = failure(ObjectErrorKind::kOther, op, key, reply.error().to_string());
    failed.by_stop = reply.error().kind == http::HttpErrorKind::kCancelled;
    return Err{std::move(failed)};
  }
  // A token the service no longer takes is not reused; the caller's next call fetches anew.
  if (reply->status == 401) forget_token();
  // Every status, 401 included, comes back as a response for the calling method to judge.
  return std::move(*reply);
}

std::string GcsClient::object_url(std::string_view key) const {
  return fmt::format("{}/storage/v1/b/{}/o/{}", http::base_url(http::Service::kGcs),
                     percent_encode(bucket_), percent_encode(key));
}

ObjectResult<ObjectData> GcsClient::get(std::string_view key, const Bound& bound) {
  // alt=media asks for the object's bytes rather than its metadata resource.
  auto reply =
      VREL_TRY(send("GET", key, http::Request::get(object_url(key) + "?alt=media"), bound));
  // A 404 is kept apart from other failures as kNotFound, so callers can treat the object as
  // absent.
  if (reply.status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "GET", key, status_text(reply))};
  }
  if (!success(reply)) return Err{failure(ObjectErrorKind::kOther, "GET", key, status_text(reply))};
  ObjectData data;
  data.body = std::move(reply.body);
  // Without the generation header the version stays unset.
  if (auto generation = reply.header("x-goog-generation")) data.version = std::string(*generation);
  return data;
}

ObjectResult<std::string> GcsClient::upload(std::string_view op, std::string_view key,
                                            std::string_view body,
                                            const std::optional<std::string>& if_generation,
                                            const Bound& bound) {
  std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=media&name={}",
                                http::base_url(http::Service::kGcs), percent_encode(bucket_),
                                percent_encode(key));
  // Generation "0" makes the upload succeed only when no object has that name.
  if (if_generation) url += "&ifGenerationMatch=" + percent_encode(*if_generation);
  http::Request request = http::Request::post(std::move(url));
  request.raw_body(std::string(body), "application/octet-stream");
  auto reply = VREL_TRY(send(op, key, std::move(request), bound));
  // A failed precondition means the object already exists for a create (generation "0"), and that
  // it has another generation for a replace.
  if (if_generation && reply.status == 412) {
    const auto kind =
        *if_generation == "0" ? ObjectErrorKind::kAlreadyExists : ObjectErrorKind::kVersionMismatch;
    return Err{failure(kind, op, key, status_text(reply))};
  }
  // A 501 on a conditional upload means the store does not take the condition.
  if (if_generation && reply.status == 501) {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, op, key, status_text(reply))};
  }
  if (!success(reply)) return Err{failure(ObjectErrorKind::kOther, op, key, status_text(reply))};
  // The object was written whatever the reply says of it: one the reader cannot take names no
  // generation, and its writer then reads the object before it writes it again.
  if (auto parsed = reply_json(reply.body); parsed.ok() && parsed->is_object()) {
    if (auto generation = parsed->find("generation"); generation != parsed->end()) {
      return number_text(*generation);
    }
  }
  // The generation in the JSON reply takes precedence and the header is the fallback; with
  // neither, the empty text is returned.
  if (auto generation = reply.header("x-goog-generation")) return std::string(*generation);
  return std::string();
}

ObjectResult<void> GcsClient::put(std::string_view key, std::string_view body, const Bound& bound) {
  // The generation of the written object is not needed here and is dropped.
  VREL_TRY_VOID(upload("upload", key, body, std::nullopt, bound));
  return {};
}

ObjectResult<std::string> GcsClient::create(std::string_view key, std::string_view body,
                                            const Bound& bound) {
  // Generation "0" makes this fail with kAlreadyExists when the key is already taken.
  return upload("conditional upload", key, body, "0", bound);
}

ObjectResult<std::string> GcsClient::replace(std::string_view key, std::string_view body,
                                             const std::string& version, const Bound& bound) {
  // Generation 0 would mean "only when absent"; a read never gives it.
  if (version.empty() || version == "0") {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, "conditional upload", key,
                       "no generation to match")};
  }
  return upload("conditional upload", key, body, version, bound);
}

ObjectResult<ObjectMeta> GcsClient::head(std::string_view key, const Bound& bound) {
  // Without alt=media the object URL returns the metadata resource, which object_meta reads.
  auto reply = VREL_TRY(send("metadata GET", key, http::Request::get(object_url(key)), bound));
  if (reply.status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "metadata GET", key, status_text(reply))};
  }
  if (!success(reply)) {
    return Err{failure(ObjectErrorKind::kOther, "metadata GET", key, status_text(reply))};
  }
  // The body of a 2xx reply must be JSON holding an object with a string name, or the call fails
  // as kOther.
  auto parsed = reply_json(reply.body);
  if (!parsed.ok()) {
    return Err{failure(ObjectErrorKind::kOther, "metadata GET", key, parsed.error())};
  }
  auto meta = object_meta(*parsed);
  if (!meta.ok()) return Err{failure(ObjectErrorKind::kOther, "metadata GET", key, meta.error())};
  return std::move(*meta);
}

ObjectResult<void> GcsClient::remove(std::string_view key,
                                     const std::optional<std::string>& if_version,
                                     const Bound& bound) {
  std::string url = object_url(key);
  // Without if_version the delete is unconditional.
  if (if_version) url += "?ifGenerationMatch=" + percent_encode(*if_version);
  http::Request request{http::Method::kDelete, std::move(url), {}, {}};
  auto reply = VREL_TRY(send("DELETE", key, std::move(request), bound));
  // 404 is checked before the precondition statuses, so a missing object reads as kNotFound even
  // on a conditional delete.
  if (reply.status == 404) {
    return Err{failure(ObjectErrorKind::kNotFound, "DELETE", key, status_text(reply))};
  }
  if (if_version && reply.status == 412) {
    return Err{failure(ObjectErrorKind::kVersionMismatch, "DELETE", key, status_text(reply))};
  }
  if (if_version && reply.status == 501) {
    return Err{failure(ObjectErrorKind::kConditionUnsupported, "DELETE", key, status_text(reply))};
  }
  if (!success(reply)) {
    return Err{failure(ObjectErrorKind::kOther, "DELETE", key, status_text(reply))};
  }
  return {};
}

ObjectResult<Listing> GcsClient::list(std::string_view prefix, const Bound& bound) {
  Listing all;
  std::optional<std::string> page_token;
  // Pages are fetched until one has no nextPageToken or an empty one. A failing page fails the
  // whole listing and drops what the earlier pages gave.
  do {
    // With delimiter "/" the store lists only names directly under the prefix; deeper names come
    // back once each under prefixes.
    std::string url = fmt::format("{}/storage/v1/b/{}/o?prefix={}&delimiter=%2F",
                                  http::base_url(http::Service::kGcs), percent_encode(bucket_),
                                  percent_encode(prefix));
    if (page_token) url += "&pageToken=" + percent_encode(*page_token);
    auto reply = VREL_TRY(send("LIST", prefix, http::Request::get(std::move(url)), bound));
    // Listing has no not-found case: every non-2xx status is kOther.
    if (!success(reply)) {
      return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, status_text(reply))};
    }
    auto parsed = reply_json(reply.body);
    if (!parsed.ok()) return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, parsed.error())};
    const nlohmann::json& page = *parsed;
    if (!page.is_object()) {
      return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, "the reply is not an object")};
    }
    if (auto items = page.find("items"); items != page.end() && items->is_array()) {
      // An item without a string name fails the listing, while a non-string entry of prefixes is
      // skipped.
      for (const auto& item : *items) {
        auto meta = object_meta(item);
        if (!meta.ok()) return Err{failure(ObjectErrorKind::kOther, "LIST", prefix, meta.error())};
        all.objects.push_back(std::move(*meta));
      }
    }
    if (auto prefixes = page.find("prefixes"); prefixes != page.end() && prefixes->is_array()) {
      for (const auto& p : *prefixes) {
        if (p.is_string()) all.common_prefixes.push_back(p.get<std::string>());
      }
    }
    // Cleared first so that a page without a token ends the loop.
    page_token.reset();
    if (auto next = page.find("nextPageToken");
        next != page.end() && next->is_string() && !next->get<std::string>().empty()) {
      page_token = next->get<std::string>();
    }
  } while (page_token);
  return all;
}

}  // namespace vrel::base::objectstore::gcs
