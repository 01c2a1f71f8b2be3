/*
 * Suspends a target's compiled assets by writing records into `<state>/suspended` through
 * LocalSuspendedStore, and lifts them through the plain directory calls of suspended_dir. halt
 * first resolves the names, then checks each one for an existing record, then writes the new
 * records in one batch. halt_in_workspace only picks the state directory before calling halt.
 */
#include "runtime/serve/halt/halt.h"

#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "base/time_text/time_text.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/storage/local.h"

namespace vrel::runtime::serve::halt {
namespace {

using error::ServeError;

// The one place that derives the records' directory, shared by halt, the bucket warning and
// resume.
std::filesystem::path suspended_dir(const std::filesystem::path& state_dir) {
  return state_dir / "suspended";
}

}  // namespace

base::Result<std::vector<std::string>, ServeError> halt(const std::filesystem::path& target_dir,
                                                        std::string_view reason,
                                                        const std::filesystem::path& state_dir,
                                                        std::stop_token stop,
                                                        const base::Clock& clock) {
  auto names = compile::resolve_compiled_asset_names(target_dir, {}, {}, stop);
  if (!names.ok()) return base::Err{ServeError::compile(names.error().to_string())};
  const base::Bound bound{std::move(stop)};
  storage::LocalSuspendedStore store(suspended_dir(state_dir));
  const std::string suspended_at = base::time_text::format_rfc3339(clock.now());
  // In the order of the names, as far as it gets: a store that fails on one keeps the records
  // written for those before it (all of them at once, with one flush to disk).
  std::vector<suspended::SuspendedInfo> records;
  // Starts as a success, so a target with no compiled assets still reaches the write and returns
  // an empty list.
  storage::StorageResult<bool> exists = false;
  for (const auto& name : *names) {
    exists = store.exists(name, bound);
    // A failed check ends the loop, but the records gathered before it are still written below.
    if (!exists.ok()) break;
    if (!*exists) records.push_back({name, std::string(reason), suspended_at, std::nullopt});
  }
  // Written before either error is returned; when both a check and the write fail, the write's
  // error is the one reported.
  auto written = store.write_all(records, bound);
  if (!written.ok()) return base::Err{ServeError::storage(written.error().to_string())};
  if (!exists.ok()) return base::Err{ServeError::storage(exists.error().to_string())};
  std::vector<std::string> halted;
  halted.reserve(records.size());
  // The records are not needed after the write, so their names are moved out; a name that already
  // had a record never appears.
  for (auto& record : records) halted.push_back(std::move(record.asset_name));
  return halted;
}

base::Result<std::vector<std::string>, ServeError> halt_in_workspace(
    const std::filesystem::path& project_dir, const std::filesystem::path& target_dir,
    std::string_view reason, std::stop_token stop, const base::Clock& clock) {
  // The state directory as resolve_vrel_dir gives it, from this one reading of the configuration.
  auto config = config::load_config(project_dir);
  const std::filesystem::path state_dir =
      config.ok() ? config->vrel_dir : config::default_state_dir();
  // Only these two back-end type names trigger the warning; any other type, or an unreadable
  // configuration, halts quietly in the local directory.
  if (config.ok() && (config->backend.type == "s3" || config->backend.type == "gcs")) {
    base::log_warn(kLogTarget,
                   "halt writes suspension records to the local state directory; a serve using "
                   "the bucket back-end does not see them",
                   {base::found_field("backend", config->backend.type),
                    {"dir", base::shown_path(suspended_dir(state_dir))}});
  }
  return halt(target_dir, reason, state_dir, std::move(stop), clock);
}

FileResult<std::vector<std::string>> resume(std::span<const std::string> names,
                                            const std::filesystem::path& state_dir) {
  const std::filesystem::path dir = suspended_dir(state_dir);
  std::vector<std::string> resumed;
  // With no names, resume only reports the suspended assets: the listing is returned and no file
  // is removed.
  if (names.empty()) {
    auto records = VREL_TRY(list_suspended(dir));
    for (auto& record : records) resumed.push_back(std::move(record.asset_name));
    return resumed;
  }
  for (const auto& name : names) {
    // A name without a record is passed over; one whose record cannot be removed fails.
    if (VREL_TRY(remove_suspended(dir, name))) resumed.push_back(name);
  }
  return resumed;
}

}  // namespace vrel::runtime::serve::halt
