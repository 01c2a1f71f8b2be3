// LockRenewer: keeps held sync locks from expiring while their holders work, and keeps each
// holder's Lease up to date. One thread for the whole process, whatever the number of locks.
//
// Each held lock is a timer (a due time in one ordered set), renewed every third of its TTL by
// the renewer's single thread. That thread is started on first use and blocks every signal, so
// signals meant for the host (Ctrl-C of a Python call or a serve loop) never land on it. It runs
// renewals one at a time: each request is bounded by its lease's deadline and by one interval,
// so a store that stalls delays the other locks' renewals by at most that much each.
//
// A renewal rewrites the holder's own record only (SyncLock::renew), so it never revives a lock
// that another acquirer has taken over. On success the lease moves to (the instant before the
// request) + TTL and every watcher of the holder's steps is told. A lock found taken over is
// warned about, its lease revoked (its steps end at once) and no longer renewed. A failure of
// the store is warned about and retried at the next interval; when the lease's deadline passes
// first, the lease is lost and the lock no longer renewed. When the process dies, renewals stop
// with it and the lock expires after its TTL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/process/lease.h"
#include "base/result.h"
#include "base/timer_queue.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// The pause between renewals: a third of the TTL, so a lock is renewed twice before it could
// expire; at least a tenth of a second (a TTL under a second is never a busy loop) and at most
// an hour (a TTL of years needs no precision).
std::chrono::nanoseconds renewal_interval(std::chrono::nanoseconds ttl);

class LockRenewer {
 public:
  // What to renew. `log_target` names the holder's module in the warnings; it must outlive the
  // renewal (a literal). `lease` is extended on every renewal and revoked on a takeover.
  struct Renewal {
    std::shared_ptr<SyncLock> lock;
    std::string name;
    std::string holder;
    std::chrono::nanoseconds ttl{};
    std::string_view log_target;
    std::shared_ptr<base::process::Lease> lease;
  };
  using Id = std::uint64_t;

  // `clock` times the renewals (its monotonic scale); it must outlive the renewer.
  explicit LockRenewer(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
  LockRenewer(const LockRenewer&) = delete;
  LockRenewer& operator=(const LockRenewer&) = delete;
  // Stops the thread and joins it; renewals still registered are dropped.
  ~LockRenewer();

  // The one renewer of the process; never destroyed.
  static LockRenewer& process_wide();

  // Renews from one interval from now on. Fails with the errno of a thread that cannot start.
  base::Result<Id, int> add(Renewal renewal);
  // After it returns no renewal of `id` runs or starts; one under way is asked to stop (its
  // request ends at once) and waited for.
  void remove(Id id);
  // Wakes the thread to read the clock again now (a manual clock's advance() wakes it anyway).
  void wake();
  // When the next renewal of `id` is due; none while one is under way or once it has ended.
  std::optional<base::Clock::MonoTime> next_due(Id id);

 private:
  struct Entry {
    Renewal renewal;
    base::Clock::MonoTime due;
    std::stop_source stop;
    bool in_flight = false;
  };
  void run();
  // One renewal; false when the lock is no longer to be renewed.
  bool renew_once(const Renewal& renewal, std::stop_token stop);

  const base::Clock* clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // At most one timer per entry, none while its renewal is under way.
  base::TimerQueue<Id> timers_;
  std::map<Id, Entry> entries_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vrel::runtime::storage
