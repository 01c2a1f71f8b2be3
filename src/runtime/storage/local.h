// The local stores: each keeps its files below one directory fixed at construction and holds
// nothing else. Constructing one touches no file; any thread may call any operation.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "runtime/storage/interfaces.h"

namespace vrel::runtime::storage {

// Evaluation cache: `<dir>/<assetName>.json`, one AssetEvalResult each. Here and in the other
// local stores, only "no such file" (ENOENT) reads as nothing there; any other failure to reach a
// file or folder (a path through a file, a link loop, a name too long) is an error naming it.
class LocalCache : public Cache {
 public:
  explicit LocalCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StorageResult<std::optional<evaluate::result::AssetEvalResult>> read(
      std::string_view asset) override;
  StorageResult<void> write(const evaluate::result::AssetEvalResult& result) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Condition cache: `<dir>/<asset>/<condition>.json`, one ConditionCacheEntry each.
class LocalConditionCache : public ConditionCache {
 public:
  explicit LocalConditionCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StorageResult<void> write_condition(std::string_view asset, std::string_view condition,
                                      const ConditionCacheEntry& entry) override;
  StorageResult<std::optional<ConditionCacheMap>> read(std::string_view asset) override;
  StorageResult<void> write(std::string_view asset, const ConditionCacheMap& entries) override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Readiness flags: `<dir>/<asset>.json` holding `true` or `false`.
class LocalReadinessStore : public ReadinessStore {
 public:
  explicit LocalReadinessStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string fmt() const override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  StorageResult<void> do_write_all(const ReadinessMap& flags, const base::Bound& bound) override;
  StorageResult<ReadinessMap> do_read_all(const base::Bound& bound) override;
  StorageResult<ReadinessMap> do_read_some(std::span<const std::string> assets,
                                           const base::Bound& bound) override;

  std::filesystem::path dir_;
};

// Suspension records: `<dir>/<asset_name>.json`, one SuspendedInfo each.
class LocalSuspendedStore : public SuspendedStore {
 public:
  explicit LocalSuspendedStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string fmt() const override;
  const std::filesystem::path& dir() const { return dir_; }

  // Writes every record at once (base::replace_files: one flush to disk for all of them), as
  // write does one; the bound is looked at before any is written and once more before the first
  // takes its name, so a call whose bound passes meanwhile changes nothing. Otherwise in order as
  // far as it gets, as one write after another: a name that validate_filename refuses, or a
  // record that cannot be written, fails the call with the records before it written.
  StorageResult<void> write_all(std::span<const serve::suspended::SuspendedInfo> records,
                                const base::Bound& bound = {});

 private:
  StorageResult<void> do_write(const serve::suspended::SuspendedInfo& info,
                               const base::Bound& bound) override;
  StorageResult<std::optional<serve::suspended::SuspendedInfo>> do_read(
      std::string_view asset, const base::Bound& bound) override;
  StorageResult<void> do_remove(std::string_view asset, const base::Bound& bound) override;
  StorageResult<bool> do_exists(std::string_view asset, const base::Bound& bound) override;

  std::filesystem::path dir_;
};

}  // namespace vrel::runtime::storage
