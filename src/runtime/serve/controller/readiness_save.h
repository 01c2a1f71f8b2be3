// ReadinessSave: a controller's readiness flags written at its end, one store call per flag so
// that a large group's flags go side by side on the readiness pool (run_side_by_side), every call
// within the one shutdown bound. Thread-safe: the pool's jobs write, the last one reports.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bound.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

class ReadinessSave {
 public:
  // `flags` are a state's readiness_map(), which holds the controller's own assets only, so
  // another controller's flags are never put back to what they were at the start.
  ReadinessSave(const storage::ReadinessMap& flags, std::shared_ptr<storage::ReadinessStore> store,
                base::Bound bound);

  std::size_t items() const { return flags_.size(); }
  // Writes flag `i`, unless the bound has passed: then it is dropped without a call. Any thread;
  // each item once.
  void write(std::size_t i);
  // Once every write has ended (`queued` jobs ran them; none: no thread took one), the one
  // warning that says how the save went short, if it did: "readiness not saved in time, dropped"
  // when nothing was written because the bound had passed before any write began (or no thread
  // took the save); "readiness not confirmed in time" when the bound cut it short (the flags
  // written stay written, those whose requests were under way may or may not have landed, the
  // rest keep what the store held); "failed to persist readiness" when a write failed otherwise.
  void report(std::size_t queued) const;

 private:
  const std::vector<std::pair<std::string, bool>> flags_;
  const std::shared_ptr<storage::ReadinessStore> store_;
  const base::Bound bound_;
  mutable std::mutex mutex_;
  std::size_t written_ = 0;
  // Dropped before their call, and cut short by the bound during it.
  std::size_t dropped_ = 0;
  std::size_t cut_ = 0;
  // The error of the first drop or cut, and of the first other failure.
  std::optional<std::string> late_;
  std::optional<std::string> failure_;
};

}  // namespace vrel::runtime::serve::controller
