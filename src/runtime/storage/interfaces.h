// The five storage interfaces: SyncLock, SuspendedStore, ReadinessStore, ConditionCache and
// Cache. Implementations are shared between threads and keep every record in their store; what
// little lives in memory (when the process next sweeps a lock directory) is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bound.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/serve/suspended/suspended_info.h"
#include "runtime/storage/condition_cache_entry.h"
#include "runtime/storage/storage_error.h"

namespace vrel::runtime::storage {

// Every lock, suspension and readiness call takes the caller's bound (base::Bound: a stop, and a
// deadline read on system_clock() unless the bound names its own clock); a call without one has
// the default bound, which never passes, and ends within the store's own limits (a bucket's
// request limits; locally, a wait for another party's file lock is capped at about a second).
// What each store does with it:
// - A bucket store sends no request once the bound has passed and ends a request under way when
//   it passes; every call then fails with StorageError::Io.
// - A local lock's renew fails with StorageError::Io at once when the bound has passed on entry.
//   Otherwise, and in acquire, release and release_if_held always, the bound ends only a wait
//   for a lock file's flock that another party holds (or for a file that others keep
//   replacing), a wait capped at about a second whatever the bound: acquire then gives false,
//   as for a held lock, and the others fail with StorageError::Io. The file operations
//   themselves are not bounded.
// - A local suspension or readiness store looks at the bound before each file it reads or
//   writes (the file operations themselves are not bounded) and fails with StorageError::Io.
// A failure that the bound's stop caused (a request it aborted or did not send, a wait for a lock
// file it ended) is marked StorageError::stopped, and no other is: a caller tells a stop from a
// store's failure by StorageError::by_stop(), never by looking at its stop afterwards.
//
// Each interface's public functions hold that one default and call a private virtual of the
// same name with "do_" in front, which is what a store implements: a default argument on a
// virtual would be taken from the static type of the call, not from the store.

// Fails with StorageError::Io once `bound` has passed ("request cancelled" at a stop request,
// marked stopped, "the time for the request has run out" at the deadline), for a store that looks
// at its bound between the steps of a call.
StorageResult<void> check_bound(const base::Bound& bound);

// A named exclusive lock with a time-to-live and a holder id. Never re-entrant; release
// deletes the lock whoever holds it, release_if_held and renew act only while it is the caller's.
class SyncLock {
 public:
  virtual ~SyncLock() = default;
  // True when the caller now holds the lock, false when another holder (or the caller itself)
  // has it. Whole seconds of `ttl` are used.
  StorageResult<bool> acquire(std::string_view name, std::chrono::nanoseconds ttl,
                              std::string_view execution_id, const base::Bound& bound = {}) {
    return do_acquire(name, ttl, execution_id, bound);
  }
  StorageResult<void> release(std::string_view name, const base::Bound& bound = {}) {
    return do_release(name, bound);
  }
  // Deletes the lock only while its record still names `holder_id`, deciding and deleting as one
  // step against other acquirers. True when the lock is gone (deleted now or already absent);
  // false when it was left in place because another holder took it over after it expired (or
  // its record cannot be read). A holder whose work outlived its TTL thus never frees a lock
  // that someone else holds now.
  StorageResult<bool> release_if_held(std::string_view name, std::string_view holder_id,
                                      const base::Bound& bound = {}) {
    return do_release_if_held(name, holder_id, bound);
  }
  // Rewrites the record as if `holder_id` had acquired it now with `ttl` (same record, fresh
  // acquisition time), only while it still names `holder_id`, deciding and writing as one step
  // against other acquirers. True when renewed; false when the lock is gone, unreadable or
  // another holder's (it was taken over after it expired), and then nothing is written. Gives
  // up within `bound`, so a renewal never outlasts the lease it would extend.
  StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                            std::string_view holder_id, const base::Bound& bound = {}) {
    return do_renew(name, ttl, holder_id, bound);
  }

 private:
  virtual StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                         std::string_view execution_id,
                                         const base::Bound& bound) = 0;
  virtual StorageResult<void> do_release(std::string_view name, const base::Bound& bound) = 0;
  virtual StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder_id,
                                                 const base::Bound& bound) = 0;
  virtual StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                                       std::string_view holder_id, const base::Bound& bound) = 0;
};

// Suspension records.
class SuspendedStore {
 public:
  virtual ~SuspendedStore() = default;
  // Diagnostics only: the type name and where it keeps its records.
  virtual std::string fmt() const = 0;
  StorageResult<void> write(const serve::suspended::SuspendedInfo& info,
                            const base::Bound& bound = {}) {
    return do_write(info, bound);
  }
  StorageResult<std::optional<serve::suspended::SuspendedInfo>> read(
      std::string_view asset, const base::Bound& bound = {}) {
    return do_read(asset, bound);
  }
  StorageResult<void> remove(std::string_view asset, const base::Bound& bound = {}) {
    return do_remove(asset, bound);
  }
  StorageResult<bool> exists(std::string_view asset, const base::Bound& bound = {}) {
    return do_exists(asset, bound);
  }

 private:
  virtual StorageResult<void> do_write(const serve::suspended::SuspendedInfo& info,
                                       const base::Bound& bound) = 0;
  virtual StorageResult<std::optional<serve::suspended::SuspendedInfo>> do_read(
      std::string_view asset, const base::Bound& bound) = 0;
  virtual StorageResult<void> do_remove(std::string_view asset, const base::Bound& bound) = 0;
  virtual StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) = 0;
};

using ReadinessMap = std::map<std::string, bool>;

// Readiness flags.
class ReadinessStore {
 public:
  virtual ~ReadinessStore() = default;
  virtual std::string fmt() const = 0;
  // Writes one flag per entry; flags of assets not in the map stay. A call ended by its bound may
  // have written some of the flags and not the others.
  StorageResult<void> write_all(const ReadinessMap& flags, const base::Bound& bound = {}) {
    return do_write_all(flags, bound);
  }
  StorageResult<ReadinessMap> read_all(const base::Bound& bound = {}) { return do_read_all(bound); }
  // The flags of these assets only, so that a reader of a few assets never pays for all the
  // others; an asset without a flag is absent from the map.
  StorageResult<ReadinessMap> read_some(std::span<const std::string> assets,
                                        const base::Bound& bound = {}) {
    return do_read_some(assets, bound);
  }

 private:
  virtual StorageResult<void> do_write_all(const ReadinessMap& flags, const base::Bound& bound) = 0;
  virtual StorageResult<ReadinessMap> do_read_all(const base::Bound& bound) = 0;
  virtual StorageResult<ReadinessMap> do_read_some(std::span<const std::string> assets,
                                                   const base::Bound& bound) = 0;
};

using ConditionCacheMap = std::map<std::string, ConditionCacheEntry>;

class ConditionCache {
 public:
  virtual ~ConditionCache() = default;
  virtual StorageResult<void> write_condition(std::string_view asset, std::string_view condition,
                                              const ConditionCacheEntry& entry) = 0;
  // Absent when the asset has no cached entry at all.
  virtual StorageResult<std::optional<ConditionCacheMap>> read(std::string_view asset) = 0;
  // write_condition for each entry; the first failure ends the call.
  virtual StorageResult<void> write(std::string_view asset, const ConditionCacheMap& entries) = 0;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual StorageResult<std::optional<evaluate::result::AssetEvalResult>> read(
      std::string_view asset) = 0;
  virtual StorageResult<void> write(const evaluate::result::AssetEvalResult& result) = 0;
};

}  // namespace vrel::runtime::storage
