// LockRenewer: keeps held sync locks from expiring while their holders work, and keeps each
// holder's Lease up to date. One timer thread and a bounded pool of renewal threads per renewer.
//
// Each held lock is a timer (a due time in one ordered set on the renewer's clock), renewed every
// third of its TTL, counted from when its last renewal was sent (at once when the answer came
// later than that). The timer thread only hands due renewals to the pool, so a renewal stuck on
// a stalled store never holds up another lock's: the pool runs up to kRenewalThreads at once
// (when more are due, the lease that runs out first goes first), and a lock never has two
// renewals under way (its timer is set again only once its renewal ended).
// Both kinds of thread block every signal (the pool's start from the timer thread, which does),
// so signals meant for the host (Ctrl-C of a Python call or a serve loop) never land on them.
//
// A renewal rewrites the holder's own record only (SyncLock::renew), so it never revives a lock
// that another acquirer has taken over. On success the lease moves to (the instant before the
// request) + TTL and every watcher of the holder's steps is told. A lock found taken over is
// warned about, its lease revoked (its steps end at once) and no longer renewed. A failure of
// the store (an error, or a request that outlived its bound) is warned about and retried within
// what is left of the lease: the first retry after a tenth of an interval (at least 10 ms, at
// most a second), each later one after twice as long (at most an interval), and never later
// than half of what is left, so the retries come closer together as the deadline nears. Each
// request is bounded by half of what is left of the lease, at most an interval, but given at
// least a second whatever the interval (or all that is left, when less): a store back from a
// stall answers the requests it holds first, and a store slower than a short interval still
// answers well within the lease. A store that answers again before the deadline thus keeps the
// lease: a stall shorter than two thirds of the TTL is survived whenever it starts, less the
// time the last requests need (a few request times, or up to about a second when the store
// loses requests instead of holding them, as then only a request sent after the stall can land).
// When the deadline comes first the lease is lost: it is revoked and the lock no longer renewed,
// and a renewal that lands after it never revives it. When the process dies, renewals stop with
// it and the lock expires after its TTL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/process/lease.h"
#include "base/result.h"
#include "base/thread/worker_pool.h"
#include "base/timer_queue.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// The pause between renewals: a third of the TTL, so a lock is renewed twice before it could
// expire; at least a tenth of a second (a TTL under a second is never a busy loop) and at most
// an hour (a TTL of years needs no precision).
std::chrono::nanoseconds renewal_interval(std::chrono::nanoseconds ttl);

// The most renewals under way at once in one renewer. Serve holds up to 512 locks at once (one
// per sync of its pool); renewed every 20 s at a TTL of 60 s, with a bucket that answers in
// 200 ms, that is 102 s of requests per round, which 64 threads get through in 1.6 s even when
// every lock falls due at the same moment: a twelfth of the interval, so the store may answer
// ten times slower and every lock is still renewed within its interval. And 63 renewals stuck on
// a stalled store (each within its own bound) still leave a thread for every other lock. Threads
// start only when every one there is busy, so a process holding a few locks on a store that
// answers runs one or two.
inline constexpr std::size_t kRenewalThreads = 64;

// `at` + `d` on its clock, held at the clock's last (or first) instant when the sum is beyond
// it: a deadline that far off never comes.
template <class TimePoint>
TimePoint later_by(TimePoint at, std::chrono::nanoseconds d) {
  static_assert(std::is_same_v<typename TimePoint::duration, std::chrono::nanoseconds>);
  if (d > std::chrono::nanoseconds::zero() && at > TimePoint::max() - d) return TimePoint::max();
  if (d < std::chrono::nanoseconds::zero() && at < TimePoint::min() - d) return TimePoint::min();
  return at + d;
}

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

  // `clock` times the renewals and the retries, and measures what is left of each lease besides
  // the lease itself (the lesser counts); it must outlive the renewer.
  explicit LockRenewer(const base::Clock& clock = base::system_clock())
      : clock_(&clock),
        pool_(kRenewalThreads, base::thread::kUnboundedQueue,
              base::thread::WorkerPool::ThreadStart::kAsNeeded) {}
  LockRenewer(const LockRenewer&) = delete;
  LockRenewer& operator=(const LockRenewer&) = delete;
  // Stops every renewal under way, drops the waiting ones and joins the threads.
  ~LockRenewer();

  // The one renewer of the process; never destroyed.
  static LockRenewer& process_wide();

  // Renews from one interval from now on (sooner when less than two intervals of the lease are
  // left). Fails with the errno of a timer thread that cannot start.
  base::Result<Id, int> add(Renewal renewal);
  // After it returns no renewal of `id` runs or starts; one under way is asked to stop (its
  // request ends at once) and waited for, one waiting for a thread is dropped.
  void remove(Id id);
  // Wakes the timer thread to read the clock again now (a manual clock's advance() wakes it
  // anyway).
  void wake();
  // When the next renewal of `id` is due; none while one is under way or once it has ended.
  std::optional<base::Clock::MonoTime> next_due(Id id);

 private:
  enum class State {
    kTimer,    // waiting for its due time
    kQueued,   // due, waiting for a pool thread (in waiting_)
    kRunning,  // its request is under way
    kEnded,    // lost, taken over or stopped: never renewed again
  };
  struct Entry {
    Renewal renewal;
    // Its timer's due time, while kTimer.
    base::Clock::MonoTime due;
    // What the lease was last secured up to, read on `clock_`.
    base::Clock::MonoTime secured;
    // The pause before the next retry; zero until a renewal fails.
    std::chrono::nanoseconds retry{};
    std::stop_source stop;
    State state = State::kTimer;
  };
  // What one attempt came to.
  struct Attempt {
    enum class Kind { kRenewed, kFailed, kEnded } kind = Kind::kEnded;
    // kRenewed: the clock's reading just before the request.
    base::Clock::MonoTime before;
  };

  // The timer thread: hands each renewal that falls due to the pool.
  void run();
  // A pool job: one attempt at the most urgent renewal waiting, then its next timer.
  void renew_next();
  Attempt attempt(const Renewal& renewal, base::Clock::MonoTime secured, std::stop_token stop);
  // Sets the entry's next timer after `attempt`, or ends it. Under `mutex_`.
  void schedule_locked(Id id, Entry& entry, const Attempt& attempt);
  // Sets the entry's timer `pause` from now, but at most half of what is left of its lease (and
  // at least a few milliseconds, never past its deadline). Under `mutex_`.
  void set_timer_locked(Id id, Entry& entry, std::chrono::nanoseconds pause);

  const base::Clock* clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // At most one timer per entry, none unless it is kTimer.
  base::TimerQueue<Id> timers_;
  std::map<Id, Entry> entries_;
  // The kQueued entries, the lease that runs out first first: when more renewals are due than
  // the pool has threads (a slow store), those closest to losing their lease go first. The pool
  // holds one job for each, and a job takes whichever is first when it starts.
  std::set<std::pair<base::Clock::MonoTime, Id>> waiting_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
  // Its queue holds at most one job per entry (one renewal per lock at a time), so it is bounded
  // by the locks held.
  base::thread::WorkerPool pool_;
};

}  // namespace vrel::runtime::storage
