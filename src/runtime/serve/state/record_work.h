// What ServeState asks of the suspended store, and how each call ended: the state decides on its
// controller's turn and never calls the store itself; the controller carries each call out off
// the turn and hands back its end. Plain values, moved from a pool thread to the controller's.
#pragma once

#include <optional>
#include <string>

#include "base/bound.h"
#include "runtime/serve/suspended/suspended_info.h"
#include "runtime/storage/interfaces.h"
#include "runtime/storage/storage_error.h"

namespace vrel::runtime::serve::state {

struct RecordWork {
  enum class Kind {
    kRead,   // whether the asset has a record, before a sync of it is queued
    kWrite,  // the asset's record (a suspension), replacing an earlier one
    kClear,  // the asset's record removed, when it has one (an automatic unsuspension)
  };
  Kind kind = Kind::kRead;
  std::string asset;
  // kWrite: the record to write.
  std::optional<suspended::SuspendedInfo> record = std::nullopt;
};

struct RecordDone {
  RecordWork work;
  // kRead: whether a record exists. kClear: whether one existed before the removal (an error:
  // that could not be told, and nothing was removed). kWrite: true once written.
  storage::StorageResult<bool> outcome = true;
  // kClear of a record that existed: why its removal failed; none when it was removed.
  std::optional<storage::StorageError> removal_error = std::nullopt;

  // Every call it stands for was answered.
  bool ok() const { return outcome.ok() && !removal_error; }
};

// Whether a call `done` stands for failed because its caller's stop cut it short.
inline bool failed_by_stop(const RecordDone& done) {
  return storage::failed_by_stop(done.outcome) ||
         (done.removal_error && done.removal_error->by_stop());
}

// Makes the calls `work` stands for, each within `bound`, and tells how they ended: a read is
// `exists`; a write is `write`; a clear is `exists` and, when there is a record, `remove`.
// Blocks until the store answers; any thread but a controller's turn.
RecordDone call_store(storage::SuspendedStore& store, RecordWork work, const base::Bound& bound);

}  // namespace vrel::runtime::serve::state
