/*
 * Maps asset names to `<name>.json` files in the suspension directory and reads or deletes them
 * with base file calls. suspended_path validates a name before any path is built, and
 * remove_suspended goes through it, so an invalid name never reaches the file system.
 */
#include "runtime/serve/halt/suspended_dir.h"

#include <errno.h>

#include <algorithm>
#include <string>

#include "runtime/storage/storage_error.h"

namespace vrel::runtime::serve::halt {

FileResult<std::filesystem::path> suspended_path(const std::filesystem::path& dir,
                                                 std::string_view name) {
  auto valid = storage::validate_filename(name);
  // Given the number EINVAL so callers see an invalid-input file error rather than a storage
  // error.
  if (!valid.ok()) return base::Err{FileError{EINVAL, valid.error().to_string()}};
  return dir / (std::string(name) + ".json");
}

FileResult<std::vector<suspended::SuspendedInfo>> list_suspended(const std::filesystem::path& dir) {
  auto names = base::list_dir(dir);
  if (!names.ok()) {
    // No directory yet means nothing was ever suspended.
    if (names.error().error_number == ENOENT) return std::vector<suspended::SuspendedInfo>();
    return base::Err{std::move(names).error()};
  }
  std::vector<suspended::SuspendedInfo> records;
  for (const auto& name : *names) {
    std::string_view stem, extension;
    if (!base::split_extension(name, stem, extension) || extension != "json") continue;
    std::string text = VREL_TRY(base::read_text_file(dir / name));
    // Anything else an operator left in the directory is not a record.
    auto record = suspended::read_suspended_info(text);
    if (record.ok()) records.push_back(std::move(record).value());
  }
  // Stable, so records that share an asset_name keep the order of the directory listing.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.asset_name < b.asset_name; });
  return records;
}

FileResult<bool> remove_suspended(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path path = VREL_TRY(suspended_path(dir, name));
  return base::remove_file(path);
}

}  // namespace vrel::runtime::serve::halt
