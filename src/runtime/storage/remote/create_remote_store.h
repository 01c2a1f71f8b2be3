// create_remote_store: the bucket back-end chosen by the workspace's `backend` section. Builds
// clients; makes no request.
#pragma once

#include <memory>

#include "runtime/config/vrel_config.h"
#include "runtime/storage/remote/remote_object_store.h"

namespace vrel::runtime::storage::remote {

// Checks, in order: a bucket ("backend.bucket is required for remote backends"), for "s3" a
// region ("backend.region is required for s3 backend"), the type ("unknown backend type: {}"),
// then the client's own set-up. S3 takes the environment first, the bucket and region from
// the section over it; GCS takes the bucket and the default credentials. Every failure is
// StorageError::Io with the message alone.
StorageResult<std::shared_ptr<RemoteObjectStore>> create_remote_store(
    const config::BackendConfig& backend);

}  // namespace vrel::runtime::storage::remote
