// The export run: table by table, the log rows above the table's watermark go to a JSON-lines
// file of the run's own (removed when the table is done), are loaded into a staging table of the
// run's own, `_staging_<table>_<16 hex digits>` in the export dataset, merged into the target
// table, the staging table is dropped, and the watermark advances. With a bucket store, the stage
// output files of new sync_logs rows are uploaded first and the rows carry their object paths. One
// run is one task on the calling thread: it blocks on the warehouse and the bucket. Runs may
// overlap, of one state directory or of several that share a dataset: each loads and merges through
// its own staging table, and a watermark written by one run covers only rows that run merged (an
// older value written last only sends rows again, which the MERGE skips). Runs of other state
// directories, or of other users, may share the temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/config/vrel_config.h"
#include "runtime/export/export_error.h"
#include "runtime/export/export_table.h"
#include "runtime/kind/connection/connection.h"
#include "runtime/log/log_store.h"
#include "runtime/storage/remote/remote_object_store.h"

namespace vrel::runtime::exporting {

using kind::connection::Connection;

// The outcome of one table: the rows loaded and merged, 0 when it had none, -1 when it failed.
struct ExportResult {
  std::string table;
  std::int64_t rows_exported = 0;
  // -1 because the caller's stop cut the table short or kept it from starting: no failure of it.
  bool stopped = false;

  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// {"table":...,"rows_exported":...}, keys in that order (whether it was stopped is not told).
nlohmann::ordered_json to_json(const ExportResult& result);

// Local path text of an uploaded stage file to the object path it was stored under.
using UploadMap = std::unordered_map<std::string, std::string>;

// What a run works with; all borrowed for the length of the call.
struct ExportContext {
  const Connection& connection;
  log::LogStore& log_store;
  // The `watermarks` directory of the state directory.
  std::filesystem::path watermark_dir;
  // Absent: nothing is uploaded and the rows keep their local paths.
  storage::remote::RemoteObjectStore* remote = nullptr;
  // Only `dataset` is read.
  const config::ExportConfig& settings;
  // Handed to the extraction, every upload and every warehouse call; a call the caller stops
  // waiting for fails its table.
  base::Bound when;
};

// One result per table, in table order; an empty list means all tables. Never fails as a
// whole: a failing table is warned about ("failed to export", `table`, `e`), reported with -1,
// and the next table still runs.
//
// A stop request (the caller's Ctrl-C) ends the run where it is: the running statement, upload
// or child is ended, the table it cut and every later one (which is not started) are -1 and
// `stopped`, and none of them is warned about. A table is cut when the error of its failing step
// says the stop caused it (ExportError::by_stop); a step that failed otherwise as the stop came
// fails its table as any failure does, warned about and not `stopped`. What the run returns then
// is no outcome of the export; the caller that stopped it drops it. Tables merged before the stop
// keep their watermarks, the cut one keeps its own, so the next run sends each row not yet merged
// and the MERGE skips the rest.
std::vector<ExportResult> export_all(const ExportContext& context,
                                     std::span<const ExportTable> tables);

// The rows exported for one table, or the error of its first failing step, by_stop when the
// caller's stop cut that step short. The staging table is dropped once a load was tried, whatever
// the outcome, unless the caller has stopped (its drop would be one more statement after the
// stop; a leftover table costs no row); a drop that failed otherwise than by the stop is only
// warned about ("failed to drop staging table", `table`, `staging`, `e`). The watermark moves
// only after the MERGE succeeded, and only past the rows this run loaded.
ExportResultOr<std::int64_t> export_table(const ExportContext& context, ExportTable table);

// "_staging_<table>_" and 16 random lower-case hexadecimal digits: a name no other run uses.
ExportResultOr<std::string> staging_table_name(ExportTable table);

// Uploads, one after another, the existing stage output files named by sync_logs rows above
// `watermark`, each under "logs/" followed by its path without one leading '/', each within the
// caller's bound. Only files whose real path lies inside the log store's stage output directory
// are sent; a row naming another file is skipped with a warning. The first failed upload ends
// the call, by_stop when the stop cut it.
ExportResultOr<UploadMap> upload_sync_log_files(log::LogStore& log_store,
                                                storage::remote::RemoteObjectStore& remote,
                                                std::int64_t watermark,
                                                const base::Bound& when = {});

// Replaces a string `stdout_path` or `stderr_path` found in the map by its object path; every
// other value stays as it is.
log::RowHook build_path_rewrite_transform(UploadMap map);

// MERGE `<ds>.<table>` T USING `<ds>.<staging>` S ON T.`k1` = S.`k1` AND T.`k2` = S.`k2`
// WHEN NOT MATCHED THEN INSERT ROW, every name quoted the BigQuery way (a backtick or backslash
// in the dataset escaped with a backslash).
std::string build_merge_sql(std::string_view dataset, ExportTable table,
                            std::string_view staging_table);

}  // namespace vrel::runtime::exporting
