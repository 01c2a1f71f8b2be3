/*
 * Writes a controller's changed readiness flags with one store call per flag, each call bounded by
 * the shared shutdown deadline, and counts how the writes went so that one report can warn at the
 * end. The constructor keeps only the flags to write. Any thread runs write() for an item and
 * updates the counts under the mutex, and report() reads those counts after every write has ended.
 */
#include "runtime/serve/controller/readiness_save.h"

#include "base/log.h"
#include "runtime/serve/controller/controller_input.h"

namespace vrel::runtime::serve::controller {

ReadinessSave::ReadinessSave(const storage::ReadinessMap& flags, const storage::ReadinessMap& held,
                             std::shared_ptr<storage::ReadinessStore> store,
                             std::shared_ptr<const ShutdownDeadline> deadline)
    : store_(std::move(store)), deadline_(std::move(deadline)) {
  for (const auto& [asset, ready] : flags) {
    const auto stored = held.find(asset);
    // A flag that is missing from `held`, or held with the other value, is kept: for flags
    // {a:true, b:false} and held {a:true}, only b is written.
    if (stored == held.end() || stored->second != ready) flags_.emplace_back(asset, ready);
  }
}

void ReadinessSave::write(std::size_t i) {
  const auto& [asset, ready] = flags_[i];
  // Waited for a thread until the stores had been silent too long (or the grace period was over):
  // dropped without a call to the store.
  if (deadline_->passed()) {
    std::lock_guard lock(mutex_);
    ++late_;
    if (!late_why_) late_why_ = deadline_->passed_text();
    return;
  }
  auto written = deadline_->by_deadline(base::Bound{}, [&](const base::Bound& bound) {
    return store_->write_all({{asset, ready}}, bound);
  });
  std::lock_guard lock(mutex_);
  if (written.ok()) {
    ++written_;
  } else if (deadline_->passed()) {
    ++late_;
    if (!late_why_) late_why_ = deadline_->passed_text();
  } else if (!failure_) {
    failure_ = written.error().to_string();
  }
}

void ReadinessSave::report(std::size_t queued) const {
  if (flags_.empty()) return;
  // With no job run, every count is still zero, so all the flags are reported as dropped and none
  // as saved.
  if (queued == 0) {
    base::log_warn(kLogTarget, "readiness not saved in time, dropped",
                   {{"assets", std::to_string(flags_.size())},
                    {"saved", "0"},
                    {"error", "no thread to save it on"}});
    return;
  }
  std::lock_guard lock(mutex_);
  if (failure_) base::log_warn(kLogTarget, "failed to persist readiness", {{"error", *failure_}});
  // No lateness warning is given when every flag was either written or failed for another reason.
  if (late_ == 0) return;
  base::log_warn(kLogTarget, "readiness not saved in time, dropped",
                 {{"assets", std::to_string(late_)},
                  {"saved", std::to_string(written_)},
                  {"error", late_why_.value_or("")}});
}

}  // namespace vrel::runtime::serve::controller
