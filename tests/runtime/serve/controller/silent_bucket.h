// A bucket store whose S3 endpoint is a SilentPeer: every request is accepted and never answered,
// with request limits an hour off, so only the caller's own stop or bound can end a call.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/objectstore/s3/s3_client.h"
#include "runtime/storage/remote/remote_object_store.h"
#include "support/silent_peer.h"

namespace vrel::runtime::serve::controller {

// Null, with a test failure, when the client cannot be built.
inline std::shared_ptr<storage::remote::RemoteObjectStore> silent_bucket(
    const testing::SilentPeer& peer) {
  base::objectstore::s3::S3Settings s3;
  s3.credentials = {"testing-key-id", "testing-secret", ""};
  s3.region = "us-east-1";
  s3.endpoint = peer.url();
  s3.bucket = "bkt";
  s3.limits = {std::chrono::hours(1), std::chrono::hours(2)};
  auto client = base::objectstore::s3::S3Client::build(s3);
  if (!client.ok()) {
    ADD_FAILURE() << client.error();
    return nullptr;
  }
  return std::make_shared<storage::remote::RemoteObjectStore>(*client, std::nullopt);
}

}  // namespace vrel::runtime::serve::controller
