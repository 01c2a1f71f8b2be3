// MemorySuspendedStore: a SuspendedStore kept in memory for serve tests, whose operations can be
// told to fail. Used from one test thread at a time.
#pragma once

#include <map>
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

  StorageResult<void> write(const SuspendedInfo& info) override {
    if (fail_write) return base::Err{StorageError::io("disk full")};
    records.insert_or_assign(info.asset_name, info);
    return {};
  }
  StorageResult<std::optional<SuspendedInfo>> read(std::string_view asset) override {
    auto it = records.find(asset);
    if (it == records.end()) return std::optional<SuspendedInfo>();
    return std::optional<SuspendedInfo>(it->second);
  }
  StorageResult<void> remove(std::string_view asset) override {
    if (fail_remove) return base::Err{StorageError::io("read-only")};
    if (auto it = records.find(asset); it != records.end()) records.erase(it);
    return {};
  }
  StorageResult<bool> exists(std::string_view asset) override {
    ++exists_calls;
    if (fail_exists) return base::Err{StorageError::io("unreachable")};
    return records.find(asset) != records.end();
  }
};

}  // namespace vrel::testing
