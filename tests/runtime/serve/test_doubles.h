// Doubles and readers shared by the serve tests: a readiness store in memory, a notifier that
// records what it is asked to send, a lock store that never answers an acquire, and a reader of
// log-database rows as texts. Each double is thread-safe, since controllers call them from their
// own and their tasks' threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/sqlite.h"
#include "runtime/notify/notifier.h"
#include "runtime/storage/interfaces.h"
#include "support/granting_lock.h"

namespace vrel::testing {

class MemoryReadinessStore : public runtime::storage::ReadinessStore {
 public:
  using ReadinessMap = runtime::storage::ReadinessMap;
  template <class T>
  using StorageResult = runtime::storage::StorageResult<T>;
  using StorageError = runtime::storage::StorageError;

  explicit MemoryReadinessStore(ReadinessMap flags = {}) : flags_(std::move(flags)) {}

  std::string fmt() const override { return "MemoryReadinessStore"; }
  StorageResult<void> do_write_all(const ReadinessMap& flags, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (fail_) return base::Err{StorageError::io("read-only")};
    for (const auto& [asset, ready] : flags) {
      flags_.insert_or_assign(asset, ready);
      written_.push_back(asset);
    }
    return {};
  }
  StorageResult<ReadinessMap> do_read_all(const base::Bound&) override {
    std::lock_guard lock(mutex_);
    if (fail_) return base::Err{StorageError::io("unreachable")};
    return flags_;
  }
  StorageResult<ReadinessMap> do_read_some(std::span<const std::string> assets,
                                           const base::Bound&) override {
    std::lock_guard lock(mutex_);
    if (fail_) return base::Err{StorageError::io("unreachable")};
    ReadinessMap some;
    for (const auto& asset : assets) {
      if (auto flag = flags_.find(asset); flag != flags_.end()) some.insert(*flag);
    }
    return some;
  }

  void fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  ReadinessMap flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Every flag written so far, one name per write of it.
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  ReadinessMap flags_;
  bool fail_ = false;
  int writes_ = 0;
  std::vector<std::string> written_;
};

class RecordingNotifier : public runtime::notify::Notifier {
 public:
  base::Result<void, runtime::notify::NotifyError> notify(const runtime::notify::NotifyEvent& event,
                                                          std::stop_token = {}) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(event.to_string());
    if (fail_) return base::Err{runtime::notify::NotifyError::api("unknown")};
    return {};
  }

  void fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  bool fail_ = false;
};

// A lock store that holds every acquire until the caller's bound is stopped, like a bucket that
// stalls: the call then fails as a stopped request does, or with the store's own failure
// `fails_otherwise` when given (one that came as the stop did). A watchdog far beyond any wait on
// a loaded machine answers "held" instead, so a test of a caller that never stops still ends.
class StalledLock : public GrantingLock {
 public:
  StalledLock() = default;
  explicit StalledLock(std::string fails_otherwise)
      : fails_otherwise_(std::move(fails_otherwise)) {}

  StorageResult<bool> do_acquire(std::string_view, std::chrono::nanoseconds, std::string_view,
                                 const base::Bound& bound) override {
    ++waiting_;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, bound.stop, std::chrono::minutes(2), [] { return false; });
    --waiting_;
    if (fails_otherwise_) return base::Err{runtime::storage::StorageError::io(*fails_otherwise_)};
    if (bound.stop.stop_requested()) {
      return base::Err{runtime::storage::StorageError::stopped(
          runtime::storage::StorageError::io("request cancelled"))};
    }
    return false;
  }

  // Acquires waiting for their stop now.
  int waiting() const { return waiting_.load(); }

 private:
  const std::optional<std::string> fails_otherwise_;
  std::atomic<int> waiting_{0};
};

// Every row of `sql` as its columns joined by single spaces (NULL as "-"), through a connection
// of its own; empty when the database or table does not exist yet.
inline std::vector<std::string> query_rows(const std::filesystem::path& db, std::string_view sql) {
  std::vector<std::string> rows;
  if (!std::filesystem::exists(db)) return rows;
  auto opened = runtime::log::Database::open(db.native(), 5000);
  if (!opened.ok()) return rows;
  auto statement = opened->prepare(sql);
  if (!statement.ok()) return rows;
  while (true) {
    auto row = statement->step();
    if (!row.ok() || !*row) break;
    std::string text;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (i > 0) text += ' ';
      text += statement->column_type(i) == SQLITE_NULL ? std::string("-")
                                                       : std::string(statement->column_text(i));
    }
    rows.push_back(std::move(text));
  }
  return rows;
}

}  // namespace vrel::testing
