#include "runtime/export/export_run.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/crypto/random.h"
#include "base/log.h"
#include "base/quote.h"
#include "runtime/export/jsonl_file.h"
#include "runtime/export/log_target.h"
#include "runtime/export/watermark.h"
#include "runtime/kind/connection/bigquery/sql/quote.h"

namespace vrel::runtime::exporting {
namespace {

// 64 random bits: runs that overlap never meet in one staging table.
constexpr std::size_t kStagingIdBytes = 8;

constexpr std::string_view kStageFileQuery =
    "SELECT stdout_path, stderr_path FROM sync_logs WHERE rowid > ?1 AND (stdout_path IS NOT "
    "NULL OR stderr_path IS NOT NULL)";

// The real path of a file below the real stage output directory; none for a file that does not
// exist (whose status cannot be read).
struct StageFileCheck {
  bool exists = false;
  bool inside = false;
  std::filesystem::path real;
};

StageFileCheck check_stage_file(const std::string& path,
                                const std::optional<std::filesystem::path>& stage_dir) {
  StageFileCheck check;
  std::error_code ec;
  check.real = std::filesystem::canonical(path, ec);
  if (ec) return check;
  check.exists = true;
  if (!stage_dir) return check;
  const std::string& dir = stage_dir->native();
  const std::string& real = check.real.native();
  const std::size_t length = !dir.empty() && dir.back() == '/' ? dir.size() : dir.size() + 1;
  check.inside = real.size() > length && real.starts_with(dir) && real[length - 1] == '/';
  return check;
}

// The run's own file goes when the table is done, whatever the outcome: a failed table sends its
// rows again from the watermark next time, so nothing would ever read a file left behind.
class RemovedAtExit {
 public:
  explicit RemovedAtExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) {
      base::log_warn(kLogTarget, "failed to remove temporary JSONL file",
                     {{"path", base::shown_path(path_)}, {"error", ec.message()}});
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The caller has stopped the run (Ctrl-C): nothing more starts. Whether a step that failed was cut
// short by the stop is for its error to say (ExportError::by_stop), never for this.
bool stop_requested(const ExportContext& context) { return context.when.passed().by_stop; }

// A table's rows pass through its staging table once; whatever the load or the MERGE did, the
// table goes, so that failing runs do not pile tables up in the dataset. A failed drop costs only
// a leftover table, never a row: the watermark follows the MERGE alone. A stopped caller is left
// one such table rather than given a statement it no longer waits for.
void drop_staging_table(const ExportContext& context, ExportTable table,
                        const std::string& staging) {
  if (stop_requested(context)) return;
  auto dropped = context.connection.drop_table(context.settings.dataset, staging, context.when);
  if (!dropped.ok() && !dropped.error().by_stop) {
    base::log_warn(kLogTarget, "failed to drop staging table",
                   {base::found_field("table", table.name()),
                    base::found_field("staging", staging),
                    {"e", dropped.error().to_string()}});
  }
}

// "logs/" and the path without its first leading '/'.
std::string object_key(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("logs/{}", path);
}

}  // namespace

nlohmann::ordered_json to_json(const ExportResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["table"] = result.table;
  out["rows_exported"] = result.rows_exported;
  return out;
}

std::vector<ExportResult> export_all(const ExportContext& context,
                                     std::span<const ExportTable> tables) {
  if (tables.empty()) tables = kAllTables;
  std::vector<ExportResult> results;
  results.reserve(tables.size());
  for (ExportTable table : tables) {
    if (stop_requested(context)) {
      results.push_back({std::string(table.name()), -1, true});
      continue;
    }
    auto rows = export_table(context, table);
    if (rows.ok()) {
      results.push_back({std::string(table.name()), *rows});
      continue;
    }
    const bool by_stop = rows.error().by_stop();
    if (!by_stop) {
      base::log_warn(kLogTarget, "failed to export",
                     {base::found_field("table", table.name()), {"e", rows.error().to_string()}});
    }
    results.push_back({std::string(table.name()), -1, by_stop});
  }
  return results;
}

ExportResultOr<std::int64_t> export_table(const ExportContext& context, ExportTable table) {
  const std::int64_t watermark = VREL_TRY(read_watermark(context.watermark_dir, table));

  UploadMap uploads;
  if (table.id() == ExportTable::Id::kSyncLogs && context.remote != nullptr) {
    uploads = VREL_TRY(
        upload_sync_log_files(context.log_store, *context.remote, watermark, context.when));
  }

  auto file = VREL_TRY(JsonlFile::create_unique(table));
  const RemovedAtExit temporary(file->path());
  const std::filesystem::path& path = temporary.path();
  log::ExtractedRows extracted;
  {
    log::RowHook hook;
    if (!uploads.empty()) hook = build_path_rewrite_transform(std::move(uploads));
    auto rows = context.log_store.extract_rows_jsonl(table.name(), watermark, file->stream(), hook,
                                                     context.when);
    auto closed = file->close();
    file.reset();
    if (!rows.ok()) return base::Err{log_failure(rows.error())};
    VREL_TRY_VOID(closed);
    extracted = *rows;
  }
  // Nothing new: no load, no merge, and the watermark file is left as it is (or absent).
  if (extracted.count == 0) return std::int64_t{0};

  // Runs that overlap (serve's final export and a gated one, serves of several machines that
  // share a dataset) each merge only the rows they loaded themselves.
  const std::string staging = VREL_TRY(staging_table_name(table));
  auto loaded =
      context.connection.load_jsonl(context.settings.dataset, staging, path, context.when);
  if (!loaded.ok()) {
    drop_staging_table(context, table, staging);
    return base::Err{connection_failure(loaded.error())};
  }
  auto merged = context.connection.execute_sql(
      build_merge_sql(context.settings.dataset, table, staging), context.when);
  drop_staging_table(context, table, staging);
  if (!merged.ok()) return base::Err{connection_failure(merged.error())};

  VREL_TRY_VOID(write_watermark(context.watermark_dir, table, extracted.last_row_id));
  return static_cast<std::int64_t>(extracted.count);
}

ExportResultOr<std::string> staging_table_name(ExportTable table) {
  auto bytes = base::crypto::random_bytes(kStagingIdBytes);
  if (!bytes.ok()) {
    return base::Err{ExportError::io(
        fmt::format("cannot name the staging table: {}", bytes.error().to_string()))};
  }
  return fmt::format("_staging_{}_{}", table.name(), base::crypto::hex_encode(*bytes));
}

ExportResultOr<UploadMap> upload_sync_log_files(log::LogStore& log_store,
                                                storage::remote::RemoteObjectStore& remote,
                                                std::int64_t watermark, const base::Bound& when) {
  auto query = log_store.connection().prepare(kStageFileQuery);
  if (!query.ok()) return base::Err{log_failure(log::sqlite_error(query.error()))};
  if (auto bound = query->bind_int64(1, watermark); !bound.ok()) {
    return base::Err{sqlite_failure(bound.error())};
  }

  // The stage output directory as the file system resolves it; a row may name any path, and
  // only files of that directory are ours to publish.
  std::optional<std::filesystem::path> stage_dir;
  {
    std::error_code ec;
    auto real = std::filesystem::canonical(log_store.logs_dir(), ec);
    if (!ec) stage_dir = std::move(real);
  }

  struct Queued {
    std::string path;
    std::filesystem::path real;
  };
  std::vector<Queued> queue;
  for (;;) {
    auto row = query->step();
    if (!row.ok()) return base::Err{sqlite_failure(row.error())};
    if (!*row) break;
    for (int column : {0, 1}) {
      if (query->column_type(column) == SQLITE_NULL) continue;
      std::string path(query->column_text(column));
      StageFileCheck check = check_stage_file(path, stage_dir);
      if (!check.exists) continue;
      if (!check.inside) {
        base::log_warn(kLogTarget, "skipping stage output file outside the stage output directory",
                       {{"path", base::shown_path(path)}});
        continue;
      }
      queue.push_back({std::move(path), std::move(check.real)});
    }
  }

  UploadMap uploads;
  for (const Queued& file : queue) {
    auto stored = remote.upload_file(file.real, object_key(file.path), when);
    if (!stored.ok()) return base::Err{storage_failure(stored.error())};
    uploads.insert_or_assign(file.path, std::move(*stored));
  }
  return uploads;
}

log::RowHook build_path_rewrite_transform(UploadMap map) {
  return [map = std::move(map)](nlohmann::json& row) {
    for (const char* key : {"stdout_path", "stderr_path"}) {
      auto found = row.find(key);
      if (found == row.end() || !found->is_string()) continue;
      auto object = map.find(found->get_ref<const std::string&>());
      if (object != map.end()) *found = object->second;
    }
  };
}

std::string build_merge_sql(std::string_view dataset, ExportTable table,
                            std::string_view staging_table) {
  using kind::connection::bigquery::sql::quote_identifier;
  const auto keys = table.key_columns();
  const std::string on = fmt::format("T.{0} = S.{0} AND T.{1} = S.{1}", quote_identifier(keys[0]),
                                     quote_identifier(keys[1]));
  return fmt::format("MERGE {} T USING {} S ON {} WHEN NOT MATCHED THEN INSERT ROW",
                     quote_identifier(fmt::format("{}.{}", dataset, table.name())),
                     quote_identifier(fmt::format("{}.{}", dataset, staging_table)), on);
}

}  // namespace vrel::runtime::exporting
