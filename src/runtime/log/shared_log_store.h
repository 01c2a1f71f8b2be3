// SharedLogStore: the one log store of a serve run, written by all its controllers' tasks, so a
// run holds one SQLite connection however many controllers it has. Evaluation rows and lock rows
// of tasks that write at the same time share one transaction, since a commit waits for the disk
// and thousands of converging assets (or syncs skipped at shutdown) would otherwise queue behind
// one commit each. Thread-safe; each call blocks until its rows are committed (or have failed),
// so it is called from task threads, never from a controller's turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/log/log_store.h"

namespace vrel::runtime::log {

class SharedLogStore {
 public:
  explicit SharedLogStore(LogStore store) : store_(std::move(store)) {}
  SharedLogStore(const SharedLogStore&) = delete;
  SharedLogStore& operator=(const SharedLogStore&) = delete;

  // LogStore::write_evaluate_log, in one transaction with whatever other rows wait.
  LogResult<void> write_evaluate_log(std::string_view evaluation_id,
                                     const evaluate::result::AssetEvalResult& result,
                                     std::string_view started_at, std::string_view finished_at);

  // LogStore::write_sync_lock_log, in one transaction with whatever other rows wait.
  LogResult<void> write_sync_lock_log(const LogStore::LockLogEntry& entry);

  // LogStore::write_sync_log.
  LogResult<std::vector<SyncLogFilePaths>> write_sync_log(
      const sync::result::SyncExecutionResult& result);

 private:
  struct Waiting {
    std::variant<EvaluateLogEntry, LogStore::LockLogEntry> entry;
    LogResult<void> outcome;
    bool done = false;
  };

  // Queues `mine` and returns once it is written: whoever finds the store free writes every row
  // waiting, its own among them.
  LogResult<void> write_batched(Waiting& mine);
  void write_batch(const std::vector<Waiting*>& batch);

  std::mutex mutex_;
  std::condition_variable written_;
  // The store is in use by one caller, outside the lock.
  bool writing_ = false;
  // Bounded by the task threads of the run: each waits here for its own row.
  std::vector<Waiting*> waiting_;
  LogStore store_;
};

}  // namespace vrel::runtime::log
