#include "runtime/serve/controller/startup_read.h"

#include <span>
#include <utility>

namespace vrel::runtime::serve::controller {

void StoreSilence::began(base::Clock::MonoTime now) {
  auto never = base::Clock::MonoTime::min();
  last_.compare_exchange_strong(never, now);
}

void StoreSilence::answered(base::Clock::MonoTime now) { base::move_on_to(last_, now); }

base::Clock::MonoTime StoreSilence::silent_at() const { return last_.load() + limit_; }

StartupRead::StartupRead(std::vector<std::string> assets,
                         std::shared_ptr<storage::ReadinessStore> readiness,
                         std::shared_ptr<storage::SuspendedStore> suspended,
                         const base::Clock& clock, std::shared_ptr<StoreSilence> silence)
    : assets_(std::move(assets)),
      readiness_(std::move(readiness)),
      suspended_(std::move(suspended)),
      clock_(&clock),
      silence_(std::move(silence)) {
  if (silence_) silence_->began(clock_->monotonic());
}

bool StartupRead::silent() const {
  if (!silence_) return false;
  // The clock first: an answer heard after it only moves the silence on, while a silence read
  // first could be overtaken by answers the clock already counts.
  const auto now = clock_->monotonic();
  return now >= silence_->silent_at();
}

void StartupRead::read(std::size_t i, const base::Bound& bound) {
  // Found no thread until the stores had gone silent: nothing more is asked of them.
  if (silent()) return;
  const std::string& asset = assets_[i / 2];
  std::optional<storage::StorageError> error;
  if (i % 2 == 0) {
    // Only this controller's flags, one at a time: the others' belong to their own controllers,
    // and one call per flag keeps every flag read however the rest of the read ends.
    auto flags = readiness_->read_some(std::span(&asset, 1), bound);
    if (flags.ok()) {
      if (silence_) silence_->answered(clock_->monotonic());
      std::lock_guard lock(mutex_);
      ++found_.flags_read;
      if (auto flag = flags->find(asset); flag != flags->end()) {
        found_.flags.insert_or_assign(asset, flag->second);
      }
      return;
    }
    error = std::move(flags).error();
  } else {
    auto present = suspended_->exists(asset, bound);
    if (present.ok()) {
      if (silence_) silence_->answered(clock_->monotonic());
      std::lock_guard lock(mutex_);
      found_.records.insert_or_assign(asset, *present);
      return;
    }
    error = std::move(present).error();
  }
  // A call that the stop ended is no failure: the read was given up or the run is ending. Any
  // other is, whenever the stop came.
  if (error->by_stop()) return;
  std::lock_guard lock(mutex_);
  if (!found_.failure) found_.failure = error->to_string();
}

StartupRead::Found StartupRead::found() const {
  std::lock_guard lock(mutex_);
  return found_;
}

}  // namespace vrel::runtime::serve::controller
