// The sync-lock protocol over a bucket: LockBucket, the few object operations it needs, and
// BucketSyncLock, which keeps `locks/<name>.lock` below an optional key prefix. Calls block.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// One object as read: its bytes and the store's version of it (ETag or generation), empty when
// the store gave none.
struct BucketObject {
  std::string body;
  std::string version;
};

enum class DeleteOutcome {
  kDeleted,
  kNotFound,
  // The object's version is no longer the one given.
  kVersionMismatch,
  // The store refuses conditional deletes; nothing was deleted.
  kConditionUnsupported,
};

enum class ReplaceOutcome {
  kReplaced,
  // The object has another version than the one given, or is gone; nothing was written.
  kChanged,
  // The store refuses the condition, or there was no version to name; nothing was written.
  kConditionRefused,
};

// What a conditional create came to, and the store's version of the object it wrote (empty when
// it wrote nothing or the store gave none).
struct Created {
  bool created = false;
  std::string version;
};

// What a conditional overwrite came to, and the version of the object it wrote, as Created.
struct Replaced {
  ReplaceOutcome outcome = ReplaceOutcome::kChanged;
  std::string version;
};

// The object operations of the lock protocol. Implementations are shared between threads;
// every call blocks until the store answers. Other failures are StorageError::Io.
class LockBucket {
 public:
  virtual ~LockBucket() = default;
  // Writes the object only when none exists; not `created` when one was there.
  virtual StorageResult<Created> try_create(const std::string& key, const std::string& body) = 0;
  // The object, or none when it does not exist.
  virtual StorageResult<std::optional<BucketObject>> get(const std::string& key) = 0;
  // Deletes the object; with `if_version`, only while it still has that version.
  virtual StorageResult<DeleteOutcome> remove(const std::string& key,
                                              const std::optional<std::string>& if_version) = 0;
  // Overwrites the object only while it still has `version` (empty when the read gave none).
  // Never falls back to an unconditional write, which could overwrite another holder's lock.
  virtual StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                          const std::string& version) = 0;
  // The same within `bound`: a call gives up (StorageError::Io, marked stopped at the stop) once
  // its stop is requested or its deadline has passed, so neither a renewal nor a caller that is
  // told to stop waits for a stalled store's whole request limits. A bucket that cannot bound its
  // calls runs them as the plain ones.
  virtual StorageResult<Created> try_create(const std::string& key, const std::string& body,
                                            const base::Bound& bound) {
    (void)bound;
    return try_create(key, body);
  }
  virtual StorageResult<std::optional<BucketObject>> get(const std::string& key,
                                                         const base::Bound& bound) {
    (void)bound;
    return get(key);
  }
  virtual StorageResult<DeleteOutcome> remove(const std::string& key,
                                              const std::optional<std::string>& if_version,
                                              const base::Bound& bound) {
    (void)bound;
    return remove(key, if_version);
  }
  virtual StorageResult<Replaced> replace(const std::string& key, const std::string& body,
                                          const std::string& version, const base::Bound& bound) {
    (void)bound;
    return replace(key, body, version);
  }
};

// "locks/<name>.lock", below "<prefix>/" when a prefix is set; the name is checked first.
StorageResult<std::string> bucket_lock_key(const std::optional<std::string>& prefix,
                                           std::string_view name);

// A takeover replaces the very version of the record that was judged expired or unparsable, by
// one write conditioned on that version: a renewal or another takeover since the read makes
// another version, which the write then leaves alone. A renewal keeps the holder id, so nothing
// short of the version tells a renewed record from the one judged. Only on a store that refuses
// the condition is the record read and judged again right before it is deleted (tied to its
// version where deletes allow it), and the conditional create then decides; where deletes are
// plain too, an acquirer paused between that read and its delete removes whatever record is
// there by then, and two parties can hold the lock.
//
// A renewal costs one request where it can: the lock keeps the version that its last write of
// each record it holds gave (the acquire's, then each renewal's), and the holder of that write
// renews with one overwrite conditioned on it. Any other write since (a takeover, a release and a
// new acquire) made another version, which the overwrite leaves alone. Where no version is known
// (the store gave none, or the record was written through another lock object) or the overwrite
// finds another version (a takeover, or an earlier renewal that landed after its caller gave up
// on it), the renewal reads the record, checks its holder and overwrites the version read. On a
// store that answers the overwrite without checking its condition, the holder of a lock taken
// over since its last write overwrites the new holder's record, and both then hold the lock.
// Shared between threads: the versions kept are guarded by a mutex, never held during a request.
class BucketSyncLock : public SyncLock {
 public:
  // The clock must outlive the lock.
  BucketSyncLock(std::shared_ptr<LockBucket> bucket, std::optional<std::string> prefix,
                 const base::Clock& clock = base::system_clock())
      : bucket_(std::move(bucket)), prefix_(std::move(prefix)), clock_(&clock) {}

 private:
  // Every request of one call runs within the call's bound.
  StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                 std::string_view execution_id, const base::Bound& bound) override;
  StorageResult<void> do_release(std::string_view name, const base::Bound& bound) override;
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder_id,
                                         const base::Bound& bound) override;
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                               std::string_view holder_id, const base::Bound& bound) override;

  // A record that does not parse, or has expired, on this lock's clock.
  bool is_stale(const BucketObject& record) const;
  // The takeover of `judged` on a store that refuses conditional writes.
  StorageResult<Created> delete_and_create(const std::string& key, const BucketObject& judged,
                                           const std::string& body, const base::Bound& bound);

  // The version of `key` that `holder` last wrote through this lock, if one is known.
  std::optional<std::string> written_by(const std::string& key, std::string_view holder);
  // Keeps `version` as `holder`'s last write of `key` (forgets it when empty).
  void wrote(const std::string& key, std::string_view holder, const std::string& version);
  // Forgets the version kept for `key`, whoever wrote it; with `holder`, only that holder's.
  void forget(const std::string& key, std::optional<std::string_view> holder = std::nullopt);

  std::shared_ptr<LockBucket> bucket_;
  std::optional<std::string> prefix_;
  const base::Clock* clock_;
  struct Written {
    std::string holder;
    std::string version;
  };
  std::mutex written_mutex_;
  // One entry per lock held through this object: kept by an acquire or renewal, dropped at the
  // holder's release and at a renewal that finds the lock gone or another's.
  std::map<std::string, Written> written_;
};

}  // namespace vrel::runtime::storage
