// ReadinessSave: a controller's readiness flags written at its end, one store call per flag so
// that a large group's flags go side by side on the readiness pool (run_side_by_side), every call
// within the controller's ShutdownDeadline. Only the flags that differ from what the store holds as
// far as the controller knows are written. Thread-safe: the pool's jobs write, the last one
// reports.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/serve/controller/shutdown_deadline.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

class ReadinessSave {
 public:
  // `flags` are a state's readiness_map(), which holds the controller's own assets only, so
  // another controller's flags are never put back to what they were at the start. `held` is what
  // the store holds as far as the controller knows (the flags its start-up read found): a flag
  // equal to its entry there is not written, so a run that changed nothing writes nothing.
  ReadinessSave(const storage::ReadinessMap& flags, const storage::ReadinessMap& held,
                std::shared_ptr<storage::ReadinessStore> store,
                std::shared_ptr<const ShutdownDeadline> deadline);

  // The flags to write.
  std::size_t items() const { return flags_.size(); }
  // Writes flag `i`, unless the deadline has come: then it is dropped without a call. A write that
  // the deadline cuts while the store answers other calls is made again (ShutdownDeadline::
  // by_deadline). Any thread; each item once.
  void write(std::size_t i);
  // Once every write has ended (`queued` jobs ran them; none: no thread took one), the warnings
  // that say how the save went short, if it did: "failed to persist readiness" with the first
  // error of a write that failed otherwise, and "readiness not saved in time, dropped" with the
  // count of flags not written (`assets`: those dropped before their call, and those whose call
  // the deadline cut, which a store may still have carried out) beside those written (`saved`),
  // when the deadline came first or no thread took the save. The flags not written keep what the
  // store held; the next run evaluates their assets again.
  void report(std::size_t queued) const;

 private:
  std::vector<std::pair<std::string, bool>> flags_;
  const std::shared_ptr<storage::ReadinessStore> store_;
  const std::shared_ptr<const ShutdownDeadline> deadline_;
  mutable std::mutex mutex_;
  std::size_t written_ = 0;
  // Dropped before their call or cut short during it.
  std::size_t late_ = 0;
  // What ended the first write dropped or cut, and the error of the first other failure.
  std::optional<std::string> late_why_;
  std::optional<std::string> failure_;
};

}  // namespace vrel::runtime::serve::controller
