#include "runtime/storage/local.h"

#include <errno.h>

#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/write.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vrel::runtime::storage {
namespace {

namespace eval = evaluate::result;
using serve::suspended::SuspendedInfo;

// A record that does not read names its file: the reader's text says only where in it.
auto json_error_in(const std::filesystem::path& file) {
  return [&file](const base::json::JsonError& e) {
    return StorageError::json(fmt::format("{}: {}", base::shown_path(file), e.to_string()));
  };
}

// The name of the record file of `name`, and its path in `dir`.
std::string json_name(std::string_view name) { return std::string(name) + ".json"; }
std::filesystem::path json_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / json_name(name);
}

// The entry's name without its extension when the extension is exactly "json".
std::optional<std::string> json_stem(std::string_view file_name) {
  std::string_view stem, extension;
  if (!base::split_extension(file_name, stem, extension) || extension != "json")
    return std::nullopt;
  return base::decode_utf8_lossy(stem);
}

// A readiness file reads as a JSON boolean with optional whitespace around it.
std::optional<bool> parse_flag(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t end = text.find_last_not_of(kSpace);
  std::string_view word = text.substr(begin, end - begin + 1);
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

}  // namespace

StorageResult<std::optional<eval::AssetEvalResult>> LocalCache::read(std::string_view asset) {
  VREL_TRY_VOID(validate_filename(asset));
  // Only "no such file" is no cache; a cache that cannot be reached is an error, never a reason
  // to evaluate afresh or to show no evaluation.
  const std::filesystem::path file = json_file(dir_, asset);
  auto text = base::read_text_file(file);
  if (!text.ok()) {
    if (text.error().error_number == ENOENT) return std::optional<eval::AssetEvalResult>();
    return base::Err{io_error(std::move(text).error())};
  }
  auto result = VREL_TRY(eval::read_asset_eval_result(*text).map_error(json_error_in(file)));
  return std::optional<eval::AssetEvalResult>(std::move(result));
}

StorageResult<void> LocalCache::write(const eval::AssetEvalResult& result) {
  VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
  VREL_TRY_VOID(validate_filename(result.asset_name));
  std::string text = base::json::dump_state(eval::to_json(result));
  // A cache is rewritten at every evaluation: kill-safe, but no wait for the disk.
  return base::replace_named_file(json_file(dir_, result.asset_name), text, base::Flush::kNone)
      .map_error(io_error);
}

StorageResult<void> LocalConditionCache::write_condition(std::string_view asset,
                                                         std::string_view condition,
                                                         const ConditionCacheEntry& entry) {
  VREL_TRY_VOID(validate_filename(asset));
  std::filesystem::path asset_dir = dir_ / std::string(asset);
  VREL_TRY_VOID(base::create_dirs(asset_dir).map_error(io_error));
  std::string text = base::json::dump_state(to_json(entry));
  VREL_TRY_VOID(validate_filename(condition));
  return base::replace_named_file(json_file(asset_dir, condition), text, base::Flush::kNone)
      .map_error(io_error);
}

StorageResult<std::optional<ConditionCacheMap>> LocalConditionCache::read(std::string_view asset) {
  VREL_TRY_VOID(validate_filename(asset));
  std::filesystem::path asset_dir = dir_ / std::string(asset);
  auto names = base::list_dir(asset_dir);
  if (!names.ok()) {
    if (names.error().error_number == ENOENT) return std::optional<ConditionCacheMap>();
    return base::Err{io_error(std::move(names).error())};
  }
  ConditionCacheMap entries;
  for (const auto& name : *names) {
    auto key = json_stem(name);
    if (!key) continue;
    const std::filesystem::path file = asset_dir / name;
    std::string text = VREL_TRY(base::read_text_file(file).map_error(io_error));
    auto entry = VREL_TRY(read_condition_cache_entry(text).map_error(json_error_in(file)));
    entries.insert_or_assign(std::move(*key), std::move(entry));
  }
  if (entries.empty()) return std::optional<ConditionCacheMap>();
  return std::optional<ConditionCacheMap>(std::move(entries));
}

StorageResult<void> LocalConditionCache::write(std::string_view asset,
                                               const ConditionCacheMap& entries) {
  for (const auto& [condition, entry] : entries) {
    VREL_TRY_VOID(write_condition(asset, condition, entry));
  }
  return {};
}

std::string LocalReadinessStore::fmt() const {
  return fmt::format("LocalReadinessStore {{ dir: {} }}",
                     base::shown_path(dir_, base::Marks::kDouble));
}

StorageResult<void> LocalReadinessStore::do_write_all(const ReadinessMap& flags,
                                                      const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
  for (const auto& [asset, ready] : flags) {
    VREL_TRY_VOID(check_bound(bound));
    VREL_TRY_VOID(validate_filename(asset));
    // Not flushed: serve writes one flag per asset at shutdown, and a flag that a power loss
    // empties reads as absent, which only costs that asset a fresh evaluation at the next start.
    VREL_TRY_VOID(base::replace_named_file(json_file(dir_, asset), ready ? "true" : "false",
                                           base::Flush::kNone)
                      .map_error(io_error));
  }
  return {};
}

StorageResult<ReadinessMap> LocalReadinessStore::do_read_all(const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  auto names = base::list_dir(dir_);
  if (!names.ok()) {
    if (names.error().error_number == ENOENT) return ReadinessMap();
    return base::Err{io_error(std::move(names).error())};
  }
  ReadinessMap flags;
  for (const auto& name : *names) {
    std::string_view stem, extension;
    if (!base::split_extension(name, stem, extension) || extension != "json") continue;
    VREL_TRY_VOID(check_bound(bound));
    std::string text = VREL_TRY(base::read_text_file(dir_ / name).map_error(io_error));
    if (auto flag = parse_flag(text)) flags.insert_or_assign(base::decode_utf8_lossy(stem), *flag);
  }
  return flags;
}

StorageResult<ReadinessMap> LocalReadinessStore::do_read_some(std::span<const std::string> assets,
                                                              const base::Bound& bound) {
  ReadinessMap flags;
  for (const auto& asset : assets) {
    VREL_TRY_VOID(check_bound(bound));
    VREL_TRY_VOID(validate_filename(asset));
    auto text = base::read_text_file(json_file(dir_, asset));
    if (!text.ok()) {
      if (text.error().error_number == ENOENT) continue;
      return base::Err{io_error(std::move(text).error())};
    }
    if (auto flag = parse_flag(*text)) flags.insert_or_assign(asset, *flag);
  }
  return flags;
}

std::string LocalSuspendedStore::fmt() const {
  return fmt::format("LocalSuspendedStore {{ dir: {} }}",
                     base::shown_path(dir_, base::Marks::kDouble));
}

StorageResult<void> LocalSuspendedStore::do_write(const SuspendedInfo& info,
                                                  const base::Bound& bound) {
  return write_all(std::span(&info, 1), bound);
}

StorageResult<void> LocalSuspendedStore::write_all(std::span<const SuspendedInfo> records,
                                                   const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  // Nothing to write makes no folder.
  if (records.empty()) return {};
  // In order as far as it gets, as one write after another would: a name refused ends the
  // write with the records before it written.
  std::vector<base::NamedBytes> files;
  files.reserve(records.size());
  StorageResult<void> refused;
  for (const SuspendedInfo& info : records) {
    refused = validate_filename(info.asset_name);
    if (!refused.ok()) break;
    files.push_back(
        {json_name(info.asset_name), base::json::dump_state(serve::suspended::to_json(info))});
  }
  if (!files.empty()) {
    VREL_TRY_VOID(base::create_dirs(dir_).map_error(io_error));
    auto written = base::replace_files(dir_, files, bound);
    if (!written.ok()) {
      // Ended by the bound, it says how the bound ended; a record that could not be written is
      // that failure, whenever the stop came.
      if (written.error().error_number == ECANCELED) VREL_TRY_VOID(check_bound(bound));
      return base::Err{io_error(std::move(written).error())};
    }
  }
  return refused;
}

StorageResult<std::optional<SuspendedInfo>> LocalSuspendedStore::do_read(std::string_view asset,
                                                                         const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  VREL_TRY_VOID(validate_filename(asset));
  const std::filesystem::path file = json_file(dir_, asset);
  auto text = base::read_text_file(file);
  if (!text.ok()) {
    if (text.error().error_number == ENOENT) return std::optional<SuspendedInfo>();
    return base::Err{io_error(std::move(text).error())};
  }
  auto info = VREL_TRY(serve::suspended::read_suspended_info(*text).map_error(json_error_in(file)));
  return std::optional<SuspendedInfo>(std::move(info));
}

StorageResult<void> LocalSuspendedStore::do_remove(std::string_view asset,
                                                   const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  VREL_TRY_VOID(validate_filename(asset));
  VREL_TRY(base::remove_file(json_file(dir_, asset)).map_error(io_error));
  return {};
}

StorageResult<bool> LocalSuspendedStore::do_exists(std::string_view asset,
                                                   const base::Bound& bound) {
  VREL_TRY_VOID(check_bound(bound));
  VREL_TRY_VOID(validate_filename(asset));
  return base::path_present(json_file(dir_, asset)).map_error(io_error);
}

}  // namespace vrel::runtime::storage
