#include "runtime/storage/lock_renewal.h"

#include <signal.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"

namespace vrel::runtime::storage {
namespace {

using std::chrono::nanoseconds;
using MonoTime = base::Clock::MonoTime;
namespace process = base::process;

// The shortest pause before an attempt: a store that fails at once is not asked again and again
// in a busy loop while the deadline nears.
constexpr nanoseconds kShortestPause = std::chrono::milliseconds(10);

// The pause before the first retry of a failed renewal: a blip of the store costs little time,
// and a TTL of hours is not retried in a tight loop.
nanoseconds first_retry(nanoseconds interval) {
  return std::clamp<nanoseconds>(interval / 10, kShortestPause, std::chrono::seconds(1));
}

// The limit of one renewal request, given what is left of the lease: half of it, so that a
// request lost in a stall leaves time for retries, and at most an interval, so that a lease of
// years never leaves a request hanging for years; but at least a second (or all that is left,
// when less), whatever the interval: a store that comes back from a stall answers the requests
// it holds first, while one abandoned and sent again waits behind every request the others
// abandoned, and a store slower than a short interval still answers within the lease.
nanoseconds request_limit(nanoseconds interval, nanoseconds left) {
  constexpr nanoseconds kPatient = std::chrono::seconds(1);
  return std::max(std::min(left / 2, interval), std::min(left, kPatient));
}

// What a record written now holds the lock for: its whole seconds.
nanoseconds held_for(nanoseconds ttl) { return std::chrono::floor<std::chrono::seconds>(ttl); }

// What is left of a lease secured up to `secured` on the renewer's clock, now: the lease's own
// reading counts too, since it keeps counting while the machine sleeps.
nanoseconds left_of(const LockRenewer::Renewal& renewal, MonoTime secured, MonoTime now) {
  nanoseconds left = secured - now;
  if (renewal.lease) {
    left = std::min(left, renewal.lease->deadline() - process::BootClock::now());
  }
  return left;
}

}  // namespace

nanoseconds renewal_interval(nanoseconds ttl) {
  constexpr nanoseconds kShortest = std::chrono::milliseconds(100);
  constexpr nanoseconds kLongest = std::chrono::hours(1);
  return std::clamp<nanoseconds>(ttl / 3, kShortest, kLongest);
}

LockRenewer::~LockRenewer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, entry] : entries_) entry.stop.request_stop();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Renewals waiting for a thread are dropped; those under way end at their stop.
  (void)pool_.close(base::thread::WorkerPool::Queued::kDrop);
  pool_.join();
}

LockRenewer& LockRenewer::process_wide() {
  // Never destroyed: holders may release their locks from static destructors.
  static LockRenewer* renewer = new LockRenewer();
  return *renewer;
}

base::Result<LockRenewer::Id, int> LockRenewer::add(Renewal renewal) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    // The pool's threads start from this one, and so block every signal too.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return base::Err{e.code().value()};
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  const Id id = next_id_++;
  const MonoTime now = clock_->monotonic();
  // The lease's deadline, carried over to this clock (a lease lost already has none left).
  nanoseconds left = held_for(renewal.ttl);
  if (renewal.lease) left = renewal.lease->deadline() - process::BootClock::now();
  Entry& entry = entries_[id];
  entry.renewal = std::move(renewal);
  entry.secured = later_by(now, std::max(left, nanoseconds::zero()));
  set_timer_locked(id, entry, renewal_interval(entry.renewal.ttl));
  changed_.notify_all();
  return id;
}

void LockRenewer::remove(Id id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.stop.request_stop();
  changed_.wait(lock, [&] { return it->second.state != State::kRunning; });
  if (it->second.state == State::kTimer) timers_.cancel(it->second.due, id);
  // Its job in the pool then finds one renewal fewer waiting.
  if (it->second.state == State::kQueued) waiting_.erase({it->second.secured, id});
  entries_.erase(it);
}

void LockRenewer::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::optional<base::Clock::MonoTime> LockRenewer::next_due(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::kTimer) return std::nullopt;
  return it->second.due;
}

void LockRenewer::run() {
  std::unique_lock lock(mutex_);
  while (const std::optional<Id> id =
             timers_.next_due(*clock_, changed_, lock, [this] { return stopping_; })) {
    Entry& entry = entries_.at(*id);
    entry.state = State::kQueued;
    waiting_.emplace(entry.secured, *id);
    auto queued = pool_.try_submit([this] { renew_next(); });
    if (queued.ok()) continue;
    // No thread could start: a renewal that failed, retried like any other.
    waiting_.erase({entry.secured, *id});
    const std::string name = entry.renewal.name;
    const std::string_view target = entry.renewal.log_target;
    schedule_locked(*id, entry, Attempt{Attempt::Kind::kFailed, {}});
    lock.unlock();
    base::log_warn(target, "failed to renew sync lock",
                   {base::found_field("asset_name", name), {"error", queued.error().detail}});
    lock.lock();
  }
}

void LockRenewer::renew_next() {
  Id id = 0;
  Renewal renewal;
  MonoTime secured;
  std::stop_token stop;
  {
    std::lock_guard lock(mutex_);
    // None when the renewal this job was queued for was removed meanwhile.
    if (waiting_.empty()) return;
    id = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    // remove() takes an entry out of waiting_ with itself.
    Entry& entry = entries_.at(id);
    entry.state = State::kRunning;
    renewal = entry.renewal;
    secured = entry.secured;
    stop = entry.stop.get_token();
  }
  const Attempt done = attempt(renewal, secured, stop);
  std::lock_guard lock(mutex_);
  // remove() waits for a renewal under way, so the entry is still there.
  Entry& entry = entries_.at(id);
  schedule_locked(id, entry, done);
  changed_.notify_all();
}

LockRenewer::Attempt LockRenewer::attempt(const Renewal& renewal, MonoTime secured,
                                          std::stop_token stop) {
  const Attempt ended{Attempt::Kind::kEnded, {}};
  if (stop.stop_requested()) return ended;
  // Its work has been ended already: a renewal could not bring it back.
  if (renewal.lease && renewal.lease->lost()) return ended;
  const MonoTime before = clock_->monotonic();
  const nanoseconds left = left_of(renewal, secured, before);
  if (left <= nanoseconds::zero()) {
    // No renewal landed before the deadline the lease had secured, by this clock either.
    if (renewal.lease) renewal.lease->revoke();
    return ended;
  }
  const process::BootTime before_boot = process::BootClock::now();
  // On the renewer's clock, from the reading that the lease's time left was judged by: one
  // deadline, which a test's clock moves too.
  const base::Bound request = base::Bound{stop, std::nullopt, clock_}.by(
      later_by(before, request_limit(renewal_interval(renewal.ttl), left)));
  auto renewed = renewal.lock->renew(renewal.name, renewal.ttl, renewal.holder, request);
  if (!renewed.ok()) {
    // Cut by the holder's release: nothing to say. A store that failed otherwise is told of,
    // whenever the release came.
    if (renewed.error().by_stop()) return ended;
    base::log_warn(
        renewal.log_target, "failed to renew sync lock",
        {base::found_field("asset_name", renewal.name), {"error", renewed.error().to_string()}});
    if (stop.stop_requested() || (renewal.lease && renewal.lease->lost())) return ended;
    return {Attempt::Kind::kFailed, {}};
  }
  // The holder is releasing: its release tells what it finds.
  if (stop.stop_requested()) return ended;
  if (!*renewed) {
    // Revoked first: the steps end at once, and whoever reads the warning finds the lease lost.
    if (renewal.lease) renewal.lease->revoke();
    base::log_warn(renewal.log_target,
                   "sync lock was taken over by another holder while the sync ran",
                   {base::found_field("asset_name", renewal.name)});
    return ended;
  }
  // The record is held for its whole seconds from a write that came after `before`.
  if (renewal.lease && !renewal.lease->extend(later_by(before_boot, held_for(renewal.ttl)))) {
    return ended;
  }
  return {Attempt::Kind::kRenewed, before};
}

void LockRenewer::schedule_locked(Id id, Entry& entry, const Attempt& attempt) {
  const nanoseconds interval = renewal_interval(entry.renewal.ttl);
  nanoseconds pause = interval;
  switch (attempt.kind) {
    case Attempt::Kind::kEnded:
      entry.state = State::kEnded;
      return;
    case Attempt::Kind::kRenewed:
      entry.secured = later_by(attempt.before, held_for(entry.renewal.ttl));
      entry.retry = nanoseconds::zero();
      // An interval after the request was sent, as the lease it secured counts from then: a
      // store that answers later than an interval is asked again at once, and the lease then
      // keeps what the store's answers leave of it rather than losing an interval each round.
      pause = interval - (clock_->monotonic() - attempt.before);
      break;
    case Attempt::Kind::kFailed:
      entry.retry = entry.retry == nanoseconds::zero() ? first_retry(interval)
                                                       : std::min(entry.retry * 2, interval);
      pause = entry.retry;
      break;
  }
  if (stopping_ || entry.stop.stop_requested()) {
    entry.state = State::kEnded;
    return;
  }
  set_timer_locked(id, entry, pause);
}

void LockRenewer::set_timer_locked(Id id, Entry& entry, nanoseconds pause) {
  const MonoTime now = clock_->monotonic();
  const nanoseconds left =
      std::max(left_of(entry.renewal, entry.secured, now), nanoseconds::zero());
  // At most half of what is left, so the attempts come closer together as the deadline nears,
  // and never past the deadline, where an attempt finds the lease lost.
  const nanoseconds wait = std::min(std::max(std::min(pause, left / 2), kShortestPause), left);
  entry.due = later_by(now, wait);
  entry.state = State::kTimer;
  timers_.add(entry.due, id);
}

}  // namespace vrel::runtime::storage
