// S3Client: the object calls on one S3 bucket, signed with SigV4, over the shared HTTP layer.
// Immutable after construction; share it between threads. Each call blocks for its requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/objectstore/call_limits.h"
#include "base/objectstore/object_client.h"
#include "base/objectstore/s3/sigv4.h"
#include "base/result.h"

namespace vrel::base::objectstore::s3 {

struct S3Settings {
  std::optional<AwsCredentials> credentials;
  std::optional<std::string> region;
  // A base URL such as "http://127.0.0.1:5000"; requests then use path-style addressing.
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  // Keys per listing page; 0 leaves it to the store (1000 on S3).
  int list_page_size = 0;
  CallLimits limits = kBucketCallLimits;
};

// What the environment says: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN), AWS_REGION or else AWS_DEFAULT_REGION, AWS_ENDPOINT_URL_S3 or else
// AWS_ENDPOINT_URL. Unset and empty variables count as absent. Never reads a bucket.
S3Settings s3_settings_from_env();

class S3Client : public ObjectClient {
 public:
  // Fails with a message when the credentials, the region or the bucket are missing or the
  // endpoint is not an http(s) URL. Makes no request. The clock must outlive the client.
  static Result<std::shared_ptr<S3Client>, std::string> build(S3Settings settings,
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

  const std::string& bucket() const { return bucket_; }

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;

  S3Client(AwsCredentials credentials, std::string region, std::string bucket, std::string base_url,
           std::string host, std::string bucket_path, int list_page_size, CallLimits limits,
           const Clock& clock)
      : credentials_(std::move(credentials)),
        region_(std::move(region)),
        bucket_(std::move(bucket)),
        base_url_(std::move(base_url)),
        host_(std::move(host)),
        bucket_path_(std::move(bucket_path)),
        list_page_size_(list_page_size),
        limits_(limits),
        clock_(&clock) {}

  // One signed exchange; statuses come back as responses, transport faults as errors.
  Result<http::Response, http::HttpError> send(http::Method method, std::string_view key,
                                               const Query& query,
                                               std::vector<http::Header> extra_headers,
                                               std::optional<std::string_view> body,
                                               const Bound& bound);

  AwsCredentials credentials_;
  std::string region_;
  std::string bucket_;
  // Scheme and authority, no trailing slash.
  std::string base_url_;
  // The Host header as signed.
  std::string host_;
  // "" for virtual-hosted addressing, "/<bucket>" for path-style.
  std::string bucket_path_;
  int list_page_size_;
  CallLimits limits_;
  const Clock* clock_;
};

}  // namespace vrel::base::objectstore::s3
