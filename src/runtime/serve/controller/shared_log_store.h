// SharedLogStore: the one log store of a serve run, written by all its controllers, so a run
// holds one SQLite connection however many controllers it has. Evaluation rows of controllers
// that write at the same time share one transaction, since a commit waits for the disk and
// thousands of converging assets would otherwise queue behind one commit each. Thread-safe; each
// call blocks until its rows are committed (or have failed).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/log/log_store.h"

namespace vrel::runtime::serve::controller {

class SharedLogStore {
 public:
  explicit SharedLogStore(log::LogStore store) : store_(std::move(store)) {}
  SharedLogStore(const SharedLogStore&) = delete;
  SharedLogStore& operator=(const SharedLogStore&) = delete;

  // LogStore::write_evaluate_log, in one transaction with whatever other evaluations wait.
  log::LogResult<void> write_evaluate_log(std::string_view evaluation_id,
                                          const evaluate::result::AssetEvalResult& result,
                                          std::string_view started_at,
                                          std::string_view finished_at);

  // LogStore::write_sync_log.
  log::LogResult<std::vector<log::SyncLogFilePaths>> write_sync_log(
      const sync::result::SyncExecutionResult& result);

 private:
  struct Waiting {
    log::EvaluateLogEntry entry;
    log::LogResult<void> outcome;
    bool done = false;
  };

  std::mutex mutex_;
  std::condition_variable written_;
  // The store is in use by one caller, outside the lock.
  bool writing_ = false;
  std::vector<Waiting*> waiting_;
  log::LogStore store_;
};

}  // namespace vrel::runtime::serve::controller
