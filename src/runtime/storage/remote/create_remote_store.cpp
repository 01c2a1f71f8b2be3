/*
 * Turns a workspace backend section into a RemoteObjectStore. It checks the fields that the chosen
 * type needs, builds an S3 or GCS object client, and wraps that client together with the section's
 * optional key prefix.
 */
#include "runtime/storage/remote/create_remote_store.h"

#include <fmt/format.h>

#include "base/objectstore/gcs/gcs_client.h"
#include "base/objectstore/s3/s3_client.h"
#include "base/quote.h"

namespace vrel::runtime::storage::remote {

StorageResult<std::shared_ptr<RemoteObjectStore>> create_remote_store(
    const config::BackendConfig& backend) {
  namespace objectstore = base::objectstore;
  if (!backend.bucket) {
    return base::Err{StorageError::io("backend.bucket is required for remote backends")};
  }
  // On every path that reaches the final return, one of the two branches has assigned this. Every
  // path that leaves it null returns an error first.
  std::shared_ptr<objectstore::ObjectClient> client;
  if (backend.type == "s3") {
    if (!backend.region) {
      return base::Err{StorageError::io("backend.region is required for s3 backend")};
    }
    objectstore::s3::S3Settings settings = objectstore::s3::s3_settings_from_env();
    settings.bucket = backend.bucket;
    settings.region = backend.region;
    auto built = objectstore::s3::S3Client::build(std::move(settings));
    if (!built.ok()) return base::Err{StorageError::io(built.error())};
    client = std::move(*built);
  } else if (backend.type == "gcs") {
    // The second field is left as std::nullopt. Only the bucket comes from the section, so a
    // region set for GCS is not used.
    auto built = objectstore::gcs::GcsClient::build({*backend.bucket, std::nullopt});
    if (!built.ok()) return base::Err{StorageError::io(built.error())};
    client = std::move(*built);
  } else {
    return base::Err{StorageError::io(fmt::format(
        "unknown backend type: {}", base::quote_found(backend.type, base::Marks::kNone)))};
  }
  return std::make_shared<RemoteObjectStore>(std::move(client), backend.prefix);
}

}  // namespace vrel::runtime::storage::remote
