// MemorySuspendedStore: a SuspendedStore kept in memory for serve tests, whose operations can be
// told to fail. Its operations may come from many controllers at once (they share the store as
// they share a real one); the test reads `records` and sets the flags while none runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/storage/interfaces.h"

namespace vrel::testing {

class MemorySuspendedStore : public runtime::storage::SuspendedStore {
 public:
  using SuspendedInfo = runtime::serve::suspended::SuspendedInfo;
  template <class T>
  using StorageResult = runtime::storage::StorageResult<T>;
  using StorageError = runtime::storage::StorageError;

  std::map<std::string, SuspendedInfo, std::less<>> records;
  bool fail_exists = false;
  bool fail_write = false;
  bool fail_remove = false;
  int exists_calls = 0;

  std::string fmt() const override { return "MemorySuspendedStore"; }

  StorageResult<void> do_write(const SuspendedInfo& info, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    if (fail_write) return base::Err{StorageError::io("disk full")};
    records.insert_or_assign(info.asset_name, info);
    return {};
  }
  StorageResult<std::optional<SuspendedInfo>> do_read(std::string_view asset,
                                                      const base::Bound&) override {
    std::lock_guard lock(mutex_);
    auto it = records.find(asset);
    if (it == records.end()) return std::optional<SuspendedInfo>();
    return std::optional<SuspendedInfo>(it->second);
  }
  StorageResult<void> do_remove(std::string_view asset, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) return base::Err{StorageError::io("read-only")};
    if (auto it = records.find(asset); it != records.end()) records.erase(it);
    return {};
  }
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound&) override {
    std::lock_guard lock(mutex_);
    ++exists_calls;
    if (fail_exists) return base::Err{StorageError::io("unreachable")};
    return records.find(asset) != records.end();
  }

 private:
  std::mutex mutex_;
};

}  // namespace vrel::testing
