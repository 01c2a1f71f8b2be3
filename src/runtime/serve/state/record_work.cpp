/*
 * Carries out one RecordWork against the suspended store off the controller's turn, and packs the
 * work with how its calls ended into a RecordDone for ServeState::on_record_done.
 */
#include "runtime/serve/state/record_work.h"

#include <utility>

namespace vrel::runtime::serve::state {

RecordDone call_store(storage::SuspendedStore& store, RecordWork work, const base::Bound& bound) {
  RecordDone done{std::move(work)};
  const std::string& asset = done.work.asset;
  switch (done.work.kind) {
    case RecordWork::Kind::kRead:
      done.outcome = store.exists(asset, bound);
      break;
    case RecordWork::Kind::kWrite:
      // A successful write leaves `outcome` at its default of true.
      if (auto written = store.write(*done.work.record, bound); !written.ok()) {
        done.outcome = base::Err{std::move(written).error()};
      }
      break;
    case RecordWork::Kind::kClear:
      // Looked for first, so the state hears whether there was a record to take away.
      done.outcome = store.exists(asset, bound);
      // A failed `exists`, or no record found, leaves `removal_error` empty, so nothing is
      // removed.
      if (!done.outcome.ok() || !*done.outcome) break;
      if (auto removed = store.remove(asset, bound); !removed.ok()) {
        done.removal_error = std::move(removed).error();
      }
      break;
  }
  return done;
}

}  // namespace vrel::runtime::serve::state
