#include "runtime/serve/state/record_work.h"

#include <utility>

namespace vrel::runtime::serve::state {

RecordDone call_store(storage::SuspendedStore& store, RecordWork work, const base::Bound& bound) {
  RecordDone done{std::move(work)};
  const std::string& asset = done.work.asset;
  switch (done.work.kind) {
    case RecordWork::Kind::kRead: {
      auto present = store.exists(asset, bound);
      if (present.ok()) {
        done.outcome = *present;
      } else {
        done.outcome = base::Err{std::move(present).error()};
      }
      break;
    }
    case RecordWork::Kind::kWrite: {
      auto written = store.write(*done.work.record, bound);
      if (written.ok()) {
        done.outcome = true;
      } else {
        done.outcome = base::Err{std::move(written).error()};
      }
      break;
    }
    case RecordWork::Kind::kClear: {
      // Looked for first, so the state hears whether there was a record to take away.
      auto present = store.exists(asset, bound);
      if (!present.ok()) {
        done.outcome = base::Err{std::move(present).error()};
        break;
      }
      done.outcome = *present;
      if (!*present) break;
      if (auto removed = store.remove(asset, bound); !removed.ok()) {
        done.removal_error = std::move(removed).error();
      }
      break;
    }
  }
  return done;
}

}  // namespace vrel::runtime::serve::state
