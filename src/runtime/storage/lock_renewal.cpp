#include "runtime/storage/lock_renewal.h"

#include <signal.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"

namespace vrel::runtime::storage {
namespace {

using std::chrono::nanoseconds;
namespace process = base::process;

// The limit of one renewal request: before the lease it would extend runs out, and within one
// interval, so one stalled store cannot hold the other locks' renewals for long.
CallBound bound_of(const LockRenewer::Renewal& renewal, std::stop_token stop) {
  const auto now = base::system_clock().monotonic();
  nanoseconds left = renewal_interval(renewal.ttl);
  if (renewal.lease) {
    left = std::min<nanoseconds>(left, renewal.lease->deadline() - process::BootClock::now());
  }
  return CallBound{std::move(stop), now + std::max<nanoseconds>(left, nanoseconds::zero())};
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
}

LockRenewer& LockRenewer::process_wide() {
  // Never destroyed: holders may release their locks from static destructors.
  static LockRenewer* renewer = new LockRenewer();
  return *renewer;
}

base::Result<LockRenewer::Id, int> LockRenewer::add(Renewal renewal) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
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
  const auto due = clock_->monotonic() + renewal_interval(renewal.ttl);
  entries_.emplace(id, Entry{std::move(renewal), due, {}, false});
  timers_.add(due, id);
  changed_.notify_all();
  return id;
}

void LockRenewer::remove(Id id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.stop.request_stop();
  changed_.wait(lock, [&] { return !it->second.in_flight; });
  timers_.cancel(it->second.due, id);
  entries_.erase(it);
}

void LockRenewer::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::optional<base::Clock::MonoTime> LockRenewer::next_due(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !timers_.contains(it->second.due, id)) return std::nullopt;
  return it->second.due;
}

void LockRenewer::run() {
  std::unique_lock lock(mutex_);
  while (const std::optional<Id> id =
             timers_.next_due(*clock_, changed_, lock, [this] { return stopping_; })) {
    Entry& entry = entries_.at(*id);
    entry.in_flight = true;
    const Renewal renewal = entry.renewal;
    std::stop_token stop = entry.stop.get_token();
    lock.unlock();
    const bool again = renew_once(renewal, stop);
    lock.lock();
    // remove() waits for a renewal under way, so the entry is still there.
    entry.in_flight = false;
    if (again && !stop.stop_requested()) {
      entry.due = clock_->monotonic() + renewal_interval(renewal.ttl);
      timers_.add(entry.due, *id);
    }
    changed_.notify_all();
  }
}

bool LockRenewer::renew_once(const Renewal& renewal, std::stop_token stop) {
  // Its work has been ended already: a renewal could not bring it back.
  if (renewal.lease && renewal.lease->lost()) return false;
  const process::BootTime before = process::BootClock::now();
  auto renewed =
      renewal.lock->renew(renewal.name, renewal.ttl, renewal.holder, bound_of(renewal, stop));
  if (stop.stop_requested()) return false;  // the holder is releasing: nothing to say
  if (!renewed.ok()) {
    base::log_warn(renewal.log_target, "failed to renew sync lock",
                   {{"asset_name", renewal.name}, {"error", renewed.error().to_string()}});
    return !(renewal.lease && renewal.lease->lost());
  }
  if (!*renewed) {
    base::log_warn(renewal.log_target,
                   "sync lock was taken over by another holder while the sync ran",
                   {{"asset_name", renewal.name}});
    if (renewal.lease) renewal.lease->revoke();
    return false;
  }
  // The record is held for its whole seconds from a write that came after `before`.
  if (renewal.lease) {
    return renewal.lease->extend(before + std::chrono::floor<std::chrono::seconds>(renewal.ttl));
  }
  return true;
}

}  // namespace vrel::runtime::storage
