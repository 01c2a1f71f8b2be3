// RemoteObjectStore: sync locks, suspension records and readiness flags as objects in one
// bucket, below an optional key prefix. Holds only the shared client and the prefix, so one
// store may serve all three roles from any number of threads; every call blocks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bound.h"
#include "base/clock.h"
#include "base/objectstore/object_client.h"
#include "runtime/storage/bucket_lock.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage::remote {

// A client failure as StorageError::Io carrying the client's message alone (after `prefix`),
// marked stopped when the caller's stop ended the request.
StorageError remote_err(const base::objectstore::ObjectError& error, std::string_view prefix = {});

class RemoteObjectStore : public SyncLock, public SuspendedStore, public ReadinessStore {
 public:
  // The clock (lock times and expiry) must outlive the store.
  RemoteObjectStore(std::shared_ptr<base::objectstore::ObjectClient> client,
                    std::optional<std::string> prefix,
                    const base::Clock& clock = base::system_clock());

  const std::optional<std::string>& prefix() const { return prefix_; }

  // "locks/<name>.lock" and "suspended/<name>.json", below "<prefix>/" when there is a prefix;
  // the name must pass validate_filename.
  StorageResult<std::string> lock_path(std::string_view name) const;
  StorageResult<std::string> suspended_path(std::string_view name) const;

  // `RemoteObjectStore { prefix: "team-a" }`, or `prefix: none`.
  std::string fmt() const override;

  // Reads the local file whole and stores it under "<prefix>/<key>" (or `key`), replacing any
  // object there, within the caller's bound; returns that object path. A read failure is Io with
  // the OS text; a failed, stopped or timed-out store is Io "upload failed: {}" with the client's
  // text.
  StorageResult<std::string> upload_file(const std::filesystem::path& local_path,
                                         std::string_view key, const base::Bound& bound = {});

 private:
  // Each request of a lock call runs within the call's bound (a stop or a deadline ends it).
  StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                 std::string_view execution_id, const base::Bound& bound) override;
  StorageResult<void> do_release(std::string_view name, const base::Bound& bound) override;
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder_id,
                                         const base::Bound& bound) override;
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                               std::string_view holder_id, const base::Bound& bound) override;

  // Suspension records and readiness flags: each request within the call's bound, as the lock
  // calls.
  StorageResult<void> do_write(const serve::suspended::SuspendedInfo& info,
                               const base::Bound& bound) override;
  StorageResult<std::optional<serve::suspended::SuspendedInfo>> do_read(
      std::string_view asset, const base::Bound& bound) override;
  StorageResult<void> do_remove(std::string_view asset, const base::Bound& bound) override;
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) override;

  StorageResult<void> do_write_all(const ReadinessMap& flags, const base::Bound& bound) override;
  StorageResult<ReadinessMap> do_read_all(const base::Bound& bound) override;
  // One request per asset instead of a listing of every flag in the bucket.
  StorageResult<ReadinessMap> do_read_some(std::span<const std::string> assets,
                                           const base::Bound& bound) override;

  std::string place(std::string key) const;

  std::shared_ptr<base::objectstore::ObjectClient> client_;
  std::optional<std::string> prefix_;
  BucketSyncLock lock_;
};

}  // namespace vrel::runtime::storage::remote
