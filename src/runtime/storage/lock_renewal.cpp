#include "runtime/storage/lock_renewal.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace vrel::runtime::storage {
namespace {

using std::chrono::nanoseconds;

bool wait_unless_stopped(nanoseconds length, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, length, [] { return false; });
  return !stop.stop_requested();
}

void keep_renewing(std::stop_token stop, const std::shared_ptr<SyncLock>& lock,
                   const std::string& name, const std::string& holder, nanoseconds ttl,
                   std::string_view log_target, const RenewalWait& wait) {
  const nanoseconds interval = renewal_interval(ttl);
  while (wait(interval, stop)) {
    auto renewed = lock->renew(name, ttl, holder);
    if (!renewed.ok()) {
      base::log_warn(log_target, "failed to renew sync lock",
                     {{"asset_name", name}, {"error", renewed.error().message()}});
    } else if (!*renewed) {
      base::log_warn(log_target, "sync lock was taken over by another holder while the sync ran",
                     {{"asset_name", name}});
      return;
    }
  }
}

}  // namespace

nanoseconds renewal_interval(nanoseconds ttl) {
  constexpr nanoseconds kShortest = std::chrono::milliseconds(100);
  constexpr nanoseconds kLongest = std::chrono::hours(1);
  return std::clamp<nanoseconds>(ttl / 3, kShortest, kLongest);
}

LockRenewal::LockRenewal(std::shared_ptr<SyncLock> lock, std::string name, std::string holder,
                         nanoseconds ttl, std::string_view log_target, RenewalWait wait) {
  if (!wait) wait = wait_unless_stopped;
  // Signals meant for the host (Ctrl-C of a Python call or a serve loop) must never land here.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ =
      std::jthread([lock = std::move(lock), name = std::move(name), holder = std::move(holder), ttl,
                    log_target, wait = std::move(wait)](std::stop_token stop) {
        keep_renewing(stop, lock, name, holder, ttl, log_target, wait);
      });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LockRenewal::~LockRenewal() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace vrel::runtime::storage
