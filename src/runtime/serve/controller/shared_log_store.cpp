/*
 * Lets many callers share one log store: concurrent evaluation log writes are gathered so that one
 * caller writes them all with a single write_evaluate_logs call. The `writing_` flag makes
 * sync-log writes take turns with those batches. Each evaluation caller's Waiting lives on its own
 * stack, and its pointer stays in `waiting_` until a writer fills in the outcome and sets `done`.
 */
#include "runtime/serve/controller/shared_log_store.h"

#include <utility>

namespace vrel::runtime::serve::controller {

log::LogResult<void> SharedLogStore::write_evaluate_log(
    std::string_view evaluation_id, const evaluate::result::AssetEvalResult& result,
    std::string_view started_at, std::string_view finished_at) {
  // Pointing at a stack object is valid because this call does not return until `done` is set.
  Waiting mine{{evaluation_id, &result, started_at, finished_at}, {}, false};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    // Whoever finds the store free writes every evaluation waiting, its own among them.
    writing_ = true;
    std::vector<Waiting*> batch;
    // Swapping empties `waiting_`, so callers that arrive during the write form the next batch.
    batch.swap(waiting_);
    lock.unlock();
    std::vector<log::EvaluateLogEntry> entries;
    entries.reserve(batch.size());
    for (const Waiting* waiting : batch) entries.push_back(waiting->entry);
    std::vector<log::LogResult<void>> outcomes = store_.write_evaluate_logs(entries);
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Outcome i goes back to the caller whose entry was i-th in the batch.
      batch[i]->outcome = std::move(outcomes[i]);
      batch[i]->done = true;
    }
    writing_ = false;
    written_.notify_all();
  }
  return std::move(mine.outcome);
}

log::LogResult<std::vector<log::SyncLogFilePaths>> SharedLogStore::write_sync_log(
    const sync::result::SyncExecutionResult& result) {
  std::unique_lock lock(mutex_);
  // A sync-log write waits for any batch under way, then uses the store alone.
  written_.wait(lock, [this] { return !writing_; });
  writing_ = true;
  lock.unlock();
  auto written = store_.write_sync_log(result);
  lock.lock();
  writing_ = false;
  // Evaluations that queued meanwhile find the store free.
  written_.notify_all();
  return written;
}

}  // namespace vrel::runtime::serve::controller
