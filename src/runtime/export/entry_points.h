// The export's entry points: the gated best-effort export (try_export), the explicit export
// (export_for_config), the dry run that counts what an export would send, and the warehouse
// client the exports write through. Each call builds what it needs (log store, connection,
// bucket store) from its arguments and releases it on return; they block the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "runtime/config/vrel_config.h"
#include "runtime/export/export_error.h"
#include "runtime/export/export_run.h"

namespace vrel::runtime::exporting {

// The count of one table's rows above its watermark, and for sync_logs how many of them name a
// stage output file.
struct DryRunResult {
  std::string table;
  std::int64_t count = 0;
  std::optional<std::int64_t> file_count;

  friend bool operator==(const DryRunResult&, const DryRunResult&) = default;
};

// {"table":...,"count":...} plus "file_count" when present, in that order.
nlohmann::ordered_json to_json(const DryRunResult& result);

// Exports all tables when `<project_dir>/vrel.yaml` configures export and its interval has
// passed since the last gated export, then records this one. Ends silently when the
// configuration cannot be read, has no export section or is not due; other failures are
// logged as warnings, and so is anything thrown (memory running out): nothing reaches the caller.
// The marker is written once the run has started, whatever its tables did, unless the caller's
// stop (Ctrl-C) cut it short: a run with a table cut or not started by the stop ends as
// export_all says and records nothing, so the next call is due, and a log store whose opening the
// stop cut is not warned about. A stop is no failure; the caller that stopped the call tells its
// own caller. A failure that the stop did not cause is warned about as it failed, and a run whose
// every table ran is recorded, whenever the stop came.
void try_export(const std::filesystem::path& resources_dir,
                const std::filesystem::path& project_dir,
                const base::Clock& clock = base::system_clock(), const base::Bound& when = {});

// Exports one table (by name) or all of them, without gate or marker. Fails when export is not
// configured ("I/O error: export not configured in vrel.yaml", tested first), for an unknown
// table name, a log store that cannot be opened (by_stop when the stop ended its wait for another
// process's write), or a connection that cannot be resolved; a table that fails in the run is -1
// in the list. A stop ends the run as export_all says.
ExportResultOr<std::vector<ExportResult>> export_for_config(
    const config::VrelConfig& config, const std::optional<std::string>& table,
    const std::filesystem::path& resources_dir, const base::Bound& when = {});

// The dry run of one table (by name) or all of them, on the log store, stage output and
// watermarks of the configuration's state directory; works whether or not export is
// configured.
ExportResultOr<std::vector<DryRunResult>> dry_run_for_config(
    const config::VrelConfig& config, const std::optional<std::string>& table,
    std::stop_token stop = {});

// The same on explicit paths; an empty table list means all tables. The log store is opened
// (and created when missing), waiting for another process's write to it until `stop`; the first
// failure ends the dry run without a partial list.
ExportResultOr<std::vector<DryRunResult>> dry_run_all(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& logs_dir,
                                                      const std::filesystem::path& watermark_dir,
                                                      std::span<const ExportTable> tables,
                                                      std::stop_token stop = {});

// The Connection resource `name` among the resource files below `resources_dir` (a later one of
// the same name wins; no Identity is looked up), connected with the `defaultTimeout` of
// `<resources_dir>/vrel.yaml` (one hour when that cannot be loaded).
ExportResultOr<std::unique_ptr<Connection>> resolve_export_connection(
    const std::filesystem::path& resources_dir, std::string_view name);

}  // namespace vrel::runtime::exporting
