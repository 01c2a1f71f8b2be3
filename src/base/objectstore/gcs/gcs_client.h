// GcsClient: the object calls on one Cloud Storage bucket through the JSON API, authorised
// with the default credentials. Shared between threads; the access token is cached under a
// mutex until shortly before it expires. Each call blocks for its requests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/google_auth/auth_error.h"
#include "base/http/client.h"
#include "base/objectstore/call_limits.h"
#include "base/objectstore/object_client.h"
#include "base/result.h"

namespace vrel::base::objectstore::gcs {

struct GcsSettings {
  std::string bucket;
  // The credentials file; none: GOOGLE_APPLICATION_CREDENTIALS of the process when set, else
  // the well-known file below the home directory. Read at the first request, not before.
  std::optional<std::filesystem::path> credentials_file;
  // Also bound the token requests the client makes for its calls.
  CallLimits limits = kBucketCallLimits;
};

// The credentials file that default credentials use now (see GcsSettings).
std::filesystem::path default_credentials_file();

class GcsClient : public ObjectClient {
 public:
  // Fails only on an empty bucket name. Makes no request and reads no file. The clock must
  // outlive the client.
  static Result<std::shared_ptr<GcsClient>, std::string> build(GcsSettings settings,
                                                               const Clock& clock = system_clock());

  ObjectResult<ObjectData> get(std::string_view key, const Bound& bound = {}) override;
  ObjectResult<void> put(std::string_view key, std::string_view body,
                         const Bound& bound = {}) override;
  ObjectResult<std::string> create(std::string_view key, std::string_view body,
                                   const Bound& bound = {}) override;
  ObjectResult<std::string> replace(std::string_view key, std::string_view body,
                                    const std::string& version, const Bound& bound = {}) override;
  ObjectResult<ObjectMeta> head(std::string_view key, const Bound& bound = {}) override;
  ObjectResult<void> remove(std::string_view key, const std::optional<std::string>& if_version,
                            const Bound& bound = {}) override;
  ObjectResult<Listing> list(std::string_view prefix, const Bound& bound = {}) override;

 private:
  GcsClient(std::string bucket, std::filesystem::path credentials_file, CallLimits limits,
            const Clock& clock)
      : bucket_(std::move(bucket)),
        credentials_file_(std::move(credentials_file)),
        limits_(limits),
        clock_(&clock) {}

  Result<std::string, google_auth::AuthError> access_token(const Bound& bound);
  void forget_token();
  void forget_token_locked();
  // One authorised exchange; statuses come back as responses.
  ObjectResult<http::Response> send(std::string_view op, std::string_view key,
                                    http::Request request, const Bound& bound);
  // With `if_generation`, writes only while the object has that generation ("0": none exists).
  // Gives the generation of the object written, empty when the reply names none.
  ObjectResult<std::string> upload(std::string_view op, std::string_view key, std::string_view body,
                                   const std::optional<std::string>& if_generation,
                                   const Bound& bound);
  std::string object_url(std::string_view key) const;

  const std::string bucket_;
  const std::filesystem::path credentials_file_;
  const CallLimits limits_;
  const Clock* clock_;

  std::mutex token_mutex_;
  std::string token_;
  std::optional<Clock::MonoTime> token_valid_until_;
};

}  // namespace vrel::base::objectstore::gcs
