/*
 * Evaluation and lock rows are queued as Waiting records that live on their callers' stacks, and
 * the first caller to find `writing_` clear takes the whole queue and writes it outside the mutex.
 * It then marks each record done and wakes every waiter. Sync logs claim the store alone through
 * the same `writing_` flag and `written_` condition, so the store is only ever used by one thread
 * at a time.
 */
#include "runtime/log/shared_log_store.h"

#include <utility>

namespace vrel::runtime::log {

LogResult<void> SharedLogStore::write_evaluate_log(std::string_view evaluation_id,
                                                   const evaluate::result::AssetEvalResult& result,
                                                   std::string_view started_at,
                                                   std::string_view finished_at) {
  // Queuing a pointer to this stack object is sound because write_batched returns only once `done`
  // is set.
  Waiting mine{EvaluateLogEntry{evaluation_id, &result, started_at, finished_at}, {}, false};
  return write_batched(mine);
}

LogResult<void> SharedLogStore::write_sync_lock_log(const LogStore::LockLogEntry& entry) {
  Waiting mine{entry, {}, false};
  return write_batched(mine);
}

LogResult<void> SharedLogStore::write_batched(Waiting& mine) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  // A woken thread may find its row written by another's batch, or the store free with its row
  // still queued, so it checks again.
  while (!mine.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Waiting*> batch;
    // Swapping empties the queue, so rows arriving during this write form the next batch.
    batch.swap(waiting_);
    lock.unlock();
    write_batch(batch);
    lock.lock();
    // Outcomes were stored before `done` is set under the lock, so each owner reads a finished
    // outcome.
    for (Waiting* waiting : batch) waiting->done = true;
    writing_ = false;
    written_.notify_all();
  }
  return std::move(mine.outcome);
}

void SharedLogStore::write_batch(const std::vector<Waiting*>& batch) {
  // At most one transaction per kind of row.
  std::vector<EvaluateLogEntry> evaluations;
  std::vector<Waiting*> evaluation_owners;
  std::vector<LogStore::LockLogEntry> locks;
  std::vector<Waiting*> lock_owners;
  for (Waiting* waiting : batch) {
    if (const auto* entry = std::get_if<EvaluateLogEntry>(&waiting->entry)) {
      evaluations.push_back(*entry);
      evaluation_owners.push_back(waiting);
    } else {
      locks.push_back(std::get<LogStore::LockLogEntry>(waiting->entry));
      lock_owners.push_back(waiting);
    }
  }
  if (!evaluations.empty()) {
    auto outcomes = store_.write_evaluate_logs(evaluations);
    // Outcome i belongs to owner i because both vectors were filled in the same order.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      evaluation_owners[i]->outcome = std::move(outcomes[i]);
    }
  }
  if (!locks.empty()) {
    auto outcomes = store_.write_sync_lock_logs(locks);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      lock_owners[i]->outcome = std::move(outcomes[i]);
  }
}

LogResult<std::vector<SyncLogFilePaths>> SharedLogStore::write_sync_log(
    const sync::result::SyncExecutionResult& result) {
  std::unique_lock lock(mutex_);
  // The sync log is written alone rather than batched, after any batch under way.
  written_.wait(lock, [this] { return !writing_; });
  writing_ = true;
  lock.unlock();
  auto written = store_.write_sync_log(result);
  lock.lock();
  writing_ = false;
  // Rows that queued meanwhile find the store free.
  written_.notify_all();
  return written;
}

}  // namespace vrel::runtime::log
