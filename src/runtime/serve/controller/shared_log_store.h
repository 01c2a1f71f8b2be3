// SharedLogStore: the one log store of a serve run, written by all its controllers one at a time,
// so a run holds one SQLite connection however many controllers it has. Thread-safe; each call
// blocks while another controller writes.
#pragma once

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

  // LogStore::write_evaluate_log.
  log::LogResult<void> write_evaluate_log(std::string_view evaluation_id,
                                          const evaluate::result::AssetEvalResult& result,
                                          std::string_view started_at,
                                          std::string_view finished_at) {
    std::lock_guard lock(mutex_);
    return store_.write_evaluate_log(evaluation_id, result, started_at, finished_at);
  }

  // LogStore::write_sync_log.
  log::LogResult<std::vector<log::SyncLogFilePaths>> write_sync_log(
      const sync::result::SyncExecutionResult& result) {
    std::lock_guard lock(mutex_);
    return store_.write_sync_log(result);
  }

 private:
  std::mutex mutex_;
  log::LogStore store_;
};

}  // namespace vrel::runtime::serve::controller
