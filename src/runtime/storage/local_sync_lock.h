// LocalSyncLock: sync locks as `<dir>/<name>.lock` files holding a LockInfo. Safe across threads
// and processes, and no party can hold up a lock other than the one it is changing: a lock file's
// record never changes (a new record is a new file put under the name), so a held record is read
// without any lock, and every change of an existing lock file (takeover, renewal, release) is made
// under a non-blocking flock of that one file, tried again within the caller's bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "base/clock.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

class LocalSyncLock : public SyncLock {
 public:
  // The longest one call waits for the flock of a lock file that another party holds. Others
  // hold it only while they read, judge and rename or remove one small file (microseconds), so a
  // flock held for longer belongs to a process that is stopped (Ctrl-Z, SIGSTOP, a paused
  // container) or hung, and waiting on helps nobody. A second also keeps a call without a
  // deadline short enough that a Python caller's Ctrl-C, acted on only once the call returns,
  // takes effect within a second or two.
  static constexpr std::chrono::seconds kFileLockWaitCap{1};
  // How often a lock directory is listed for the temporaries that killed writers left behind:
  // at the first operation on it in this process, then at the first one after each interval (on
  // the clock of the lock that asks), whichever lock object asks, so that a lock made for a
  // single call (as each execute_sync_proposal makes one) lists nothing when the directory was
  // swept lately. A listing costs as much as the locks held, so it never comes with every
  // operation, and this is the directory's one schedule: the records the lock writes there
  // (base::write_temporary) leave the listing to it. A leftover is removed only once it is an
  // hour old anyway (base::kStaleTemporaryAge).
  static constexpr std::chrono::minutes kSweepInterval{5};
  // The most lock directories whose next sweep the process keeps: a process uses one state
  // directory, or a few. Past it, the directory whose sweep is due soonest is forgotten, and is
  // only swept early when it is used again.
  static constexpr std::size_t kSweptDirectories = 64;

  // The clock (record times, expiry, the sweep's schedule) must outlive the lock.
  explicit LocalSyncLock(std::filesystem::path dir, const base::Clock& clock = base::system_clock())
      : dir_(std::move(dir)), clock_(&clock) {}
  LocalSyncLock(const LocalSyncLock&) = delete;
  LocalSyncLock& operator=(const LocalSyncLock&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 protected:
  StorageResult<bool> do_acquire(std::string_view name, std::chrono::nanoseconds ttl,
                                 std::string_view execution_id, const base::Bound& bound) override;
  StorageResult<void> do_release(std::string_view name, const base::Bound& bound) override;
  StorageResult<bool> do_release_if_held(std::string_view name, std::string_view holder_id,
                                         const base::Bound& bound) override;
  StorageResult<bool> do_renew(std::string_view name, std::chrono::nanoseconds ttl,
                               std::string_view holder_id, const base::Bound& bound) override;

 private:
  // Lists the directory for stale temporaries when a sweep is due; the operation that finds it
  // due does it, before it takes any flock, so the listing (as long as the locks held) never
  // keeps another party waiting for a lock.
  void sweep_if_due();

  std::filesystem::path dir_;
  const base::Clock* clock_;
};

}  // namespace vrel::runtime::storage
