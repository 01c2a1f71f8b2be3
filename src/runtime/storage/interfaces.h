// The five storage interfaces: SyncLock, SuspendedStore, ReadinessStore, ConditionCache and
// Cache. Implementations are shared between threads and keep every record in their store; what
// little lives in memory (when the process next sweeps a lock directory) is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/serve/suspended/suspended_info.h"
#include "runtime/storage/condition_cache_entry.h"
#include "runtime/storage/storage_error.h"

namespace vrel::runtime::storage {

// The limit of one lock call that may wait on a store or on another process: `stop`, and
// `deadline` on base::system_clock()'s monotonic scale. A bound has passed once the stop is
// requested or the deadline has come. What each lock does with it:
// - A bucket lock sends no request once the bound has passed and ends a request under way when
//   it passes; every call then fails with StorageError::Io.
// - A local lock's renew fails with StorageError::Io at once when the bound has passed on entry.
//   Otherwise, and in acquire, release and release_if_held always, the bound ends only a wait
//   for a lock file's flock that another party holds (or for a file that others keep
//   replacing), a wait capped at about a second whatever the bound: acquire then gives false,
//   as for a held lock, and the others fail with StorageError::Io. The file operations
//   themselves are not bounded.
struct CallBound {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Fails with StorageError::Io once `bound` has passed ("request cancelled" at a stop request,
// "the time for the request has run out" at the deadline), for a store that looks at its bound
// between the steps of a call.
StorageResult<void> check_bound(const CallBound& bound);

// A named exclusive lock with a time-to-live and a holder id. Never re-entrant; release
// deletes the lock whoever holds it, release_if_held and renew act only while it is the caller's.
// Every operation takes the caller's CallBound; the forms without one have no bound of the
// caller's and end within the store's own limits (a bucket's request limits; locally, a wait for
// another party's file lock is capped at about a second).
class SyncLock {
 public:
  virtual ~SyncLock() = default;
  // True when the caller now holds the lock, false when another holder (or the caller itself)
  // has it. Whole seconds of `ttl` are used.
  virtual StorageResult<bool> acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                      std::string_view execution_id, const CallBound& bound) = 0;
  virtual StorageResult<void> release(std::string_view name, const CallBound& bound) = 0;
  // Deletes the lock only while its record still names `holder_id`, deciding and deleting as one
  // step against other acquirers. True when the lock is gone (deleted now or already absent);
  // false when it was left in place because another holder took it over after it expired (or
  // its record cannot be read). A holder whose work outlived its TTL thus never frees a lock
  // that someone else holds now.
  virtual StorageResult<bool> release_if_held(std::string_view name, std::string_view holder_id,
                                              const CallBound& bound) = 0;
  // Rewrites the record as if `holder_id` had acquired it now with `ttl` (same record, fresh
  // acquisition time), only while it still names `holder_id`, deciding and writing as one step
  // against other acquirers. True when renewed; false when the lock is gone, unreadable or
  // another holder's (it was taken over after it expired), and then nothing is written. Gives
  // up within `bound`, so a renewal never outlasts the lease it would extend.
  virtual StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                                    std::string_view holder_id, const CallBound& bound) = 0;

  StorageResult<bool> acquire(std::string_view name, std::chrono::nanoseconds ttl,
                              std::string_view execution_id) {
    return acquire(name, ttl, execution_id, CallBound{});
  }
  StorageResult<void> release(std::string_view name) { return release(name, CallBound{}); }
  StorageResult<bool> release_if_held(std::string_view name, std::string_view holder_id) {
    return release_if_held(name, holder_id, CallBound{});
  }
  StorageResult<bool> renew(std::string_view name, std::chrono::nanoseconds ttl,
                            std::string_view holder_id) {
    return renew(name, ttl, holder_id, CallBound{});
  }
};

// Suspension records and readiness flags. Every operation takes the caller's CallBound, which
// ends it with StorageError::Io: a bucket sends no request once the bound has passed and ends a
// request under way when it passes; a local store looks at the bound before each file it reads
// or writes (the file operations themselves are not bounded). The forms without one end within
// the store's own limits (a bucket's request limits).
class SuspendedStore {
 public:
  virtual ~SuspendedStore() = default;
  // Diagnostics only: the type name and where it keeps its records.
  virtual std::string fmt() const = 0;
  virtual StorageResult<void> write(const serve::suspended::SuspendedInfo& info,
                                    const CallBound& bound) = 0;
  virtual StorageResult<std::optional<serve::suspended::SuspendedInfo>> read(
      std::string_view asset, const CallBound& bound) = 0;
  virtual StorageResult<void> remove(std::string_view asset, const CallBound& bound) = 0;
  virtual StorageResult<bool> exists(std::string_view asset, const CallBound& bound) = 0;

  StorageResult<void> write(const serve::suspended::SuspendedInfo& info) {
    return write(info, CallBound{});
  }
  StorageResult<std::optional<serve::suspended::SuspendedInfo>> read(std::string_view asset) {
    return read(asset, CallBound{});
  }
  StorageResult<void> remove(std::string_view asset) { return remove(asset, CallBound{}); }
  StorageResult<bool> exists(std::string_view asset) { return exists(asset, CallBound{}); }
};

using ReadinessMap = std::map<std::string, bool>;

// Bounded as SuspendedStore is.
class ReadinessStore {
 public:
  virtual ~ReadinessStore() = default;
  virtual std::string fmt() const = 0;
  // Writes one flag per entry; flags of assets not in the map stay. A call ended by its bound may
  // have written some of the flags and not the others.
  virtual StorageResult<void> write_all(const ReadinessMap& flags, const CallBound& bound) = 0;
  virtual StorageResult<ReadinessMap> read_all(const CallBound& bound) = 0;
  // The flags of these assets only, so that a reader of a few assets never pays for all the
  // others; an asset without a flag is absent from the map.
  virtual StorageResult<ReadinessMap> read_some(std::span<const std::string> assets,
                                                const CallBound& bound) = 0;

  StorageResult<void> write_all(const ReadinessMap& flags) { return write_all(flags, CallBound{}); }
  StorageResult<ReadinessMap> read_all() { return read_all(CallBound{}); }
  StorageResult<ReadinessMap> read_some(std::span<const std::string> assets) {
    return read_some(assets, CallBound{});
  }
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
