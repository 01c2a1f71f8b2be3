#include "runtime/serve/controller/readiness_save.h"

#include "base/log.h"
#include "runtime/serve/controller/controller_input.h"

namespace vrel::runtime::serve::controller {

ReadinessSave::ReadinessSave(const storage::ReadinessMap& flags,
                             std::shared_ptr<storage::ReadinessStore> store, base::Bound bound)
    : flags_(flags.begin(), flags.end()), store_(std::move(store)), bound_(std::move(bound)) {}

void ReadinessSave::write(std::size_t i) {
  const auto& [asset, ready] = flags_[i];
  // Waited for a thread past the deadline: dropped without a call to the store. The flag keeps
  // what the store held; the next run evaluates the asset again when it finds none.
  if (auto open = storage::check_bound(bound_); !open.ok()) {
    std::lock_guard lock(mutex_);
    ++dropped_;
    if (!late_) late_ = open.error().to_string();
    return;
  }
  auto written = store_->write_all({{asset, ready}}, bound_);
  std::lock_guard lock(mutex_);
  if (written.ok()) {
    ++written_;
  } else if (bound_.passed()) {
    ++cut_;
    if (!late_) late_ = written.error().to_string();
  } else if (!failure_) {
    failure_ = written.error().to_string();
  }
}

void ReadinessSave::report(std::size_t queued) const {
  if (flags_.empty()) return;
  const std::string assets = std::to_string(flags_.size());
  if (queued == 0) {
    base::log_warn(kLogTarget, "readiness not saved in time, dropped",
                   {{"assets", assets}, {"error", "no thread to save it on"}});
    return;
  }
  std::lock_guard lock(mutex_);
  if (failure_) base::log_warn(kLogTarget, "failed to persist readiness", {{"error", *failure_}});
  if (!late_) return;
  // Nothing reached the store: the flags all keep what it held.
  if (dropped_ == flags_.size()) {
    base::log_warn(kLogTarget, "readiness not saved in time, dropped",
                   {{"assets", assets}, {"error", *late_}});
    return;
  }
  base::log_warn(kLogTarget, "readiness not confirmed in time",
                 {{"assets", assets}, {"error", *late_}});
}

}  // namespace vrel::runtime::serve::controller
