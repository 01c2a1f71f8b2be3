/*
 * Stores sync runs. For each stage it writes stdout and stderr files under the log directory and
 * one sync_logs row; it also records lock retries as rows of their own and reads back every row of
 * an asset's most recent execution. write_sync_log checks all input, writes the files while
 * CreatedFiles tracks the new ones, then inserts the rows in one transaction; only a commit keeps
 * the files. Column readers check each value's storage class and range before it becomes a
 * SyncLogEntry, which to_json turns into camelCase JSON.
 */
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "runtime/log/file.h"
#include "runtime/log/log_store.h"
#include "runtime/log/pending_output.h"

namespace vrel::runtime::log {
namespace {

// Bound in write_sync_log in placeholder order, with one run per stage.
constexpr std::string_view kInsertStage =
    "INSERT INTO sync_logs\n"
    "(execution_id, stage, asset_name, sync_type,\n"
    "started_at, finished_at, exit_code,\n"
    "stdout_path, stderr_path, date)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Leaves out exit_code and both paths, so a lock row stores them as NULL.
constexpr std::string_view kInsertLockRow =
    "INSERT INTO sync_logs\n"
    "(execution_id, stage, asset_name, sync_type,\n"
    "started_at, finished_at, date)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Appended only for LockRowConflict::kReplace: an existing row with the same execution_id and
// stage is overwritten, and its exit code and paths are set back to NULL, as a fresh lock row
// would have them.
constexpr std::string_view kReplaceLockRowClause =
    "\nON CONFLICT (execution_id, stage) DO UPDATE SET\n"
    "asset_name = excluded.asset_name, sync_type = excluded.sync_type,\n"
    "started_at = excluded.started_at, finished_at = excluded.finished_at,\n"
    "exit_code = NULL, stdout_path = NULL, stderr_path = NULL, date = excluded.date";

// The inner query picks the execution_id of the asset's row with the greatest started_at; the
// outer one returns all of that execution's rows for the asset, oldest first. started_at is
// compared as text.
constexpr std::string_view kLatestSync =
    "SELECT execution_id, stage, asset_name, sync_type,\n"
    "started_at, finished_at, exit_code,\n"
    "stdout_path, stderr_path, date\n"
    "FROM sync_logs\n"
    "WHERE asset_name = ?1\n"
    "AND execution_id = (\n"
    "SELECT execution_id FROM sync_logs\n"
    "WHERE asset_name = ?1\n"
    "ORDER BY started_at DESC LIMIT 1\n"
    ")\n"
    "ORDER BY started_at";

// The asset name becomes a directory below the stage-log directory; a NUL would cut the path
// short where it becomes a C string.
bool usable_as_directory(std::string_view name) {
  // Any ".." anywhere is refused, so "a..b" fails as well as "..".
  return !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The stage output files one write_sync_log call created. Unless kept, they are removed when
// the call fails, so no file is left that no row points to. Files that existed before the call
// (the output of an earlier run logged under the same start time) are never removed. The files
// are on record from before the first is written until they are kept or removed, so that those
// of a writer killed in between are found (remove_orphaned_output).
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  // Removal errors are ignored. The record is settled only after the removal attempt, so the files
  // stay on record until then.
  ~CreatedFiles() {
    if (!kept_) {
      for (const auto& path : created_) (void)base::remove_file(path);
    }
    if (record_) record_->settle();
  }
  // Called for every file before any is written; `relative` is its path below the stage-output
  // folder. A file that cannot be looked at fails the write: taken for one still to be made, it
  // could be removed although it was there before.
  LogResult<void> note(const std::filesystem::path& path, const std::filesystem::path& relative) {
    // Only paths absent now are noted; they are the only ones the destructor may remove.
    auto present = base::path_present(path);
    if (!present.ok()) return base::Err{LogError::io(std::move(present).error().message)};
    if (*present) return {};
    created_.push_back(path);
    relative_.push_back(relative);
    return {};
  }
  LogResult<void> put_on_record(const std::filesystem::path& logs_dir) {
    // With no new file there is nothing to record and record_ stays empty, so the destructor
    // settles nothing.
    if (relative_.empty()) return {};
    record_ = VREL_TRY(PendingOutput::file(logs_dir, relative_));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  std::vector<std::filesystem::path> created_;
  std::vector<std::filesystem::path> relative_;
  std::optional<PendingOutput> record_;
  bool kept_ = false;
};

// A start time becomes part of a file name; a slash or NUL would move the file elsewhere.
bool usable_in_file_name(std::string_view text) {
  return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// The default covers SQLITE_NULL and any unknown code.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

LogResult<std::string> text_column(const Statement& row, int index) {
  int type = row.column_type(index);
  // A value stored under another class is refused rather than converted, for example an integer
  // start time.
  if (type != SQLITE_TEXT) {
    return base::Err{
        LogError::sqlite(fmt::format("column {} ({}) holds {}, expected text", index,
                                     row.column_name(index), storage_class_name(type)))};
  }
  std::string_view text = row.column_text(index);
  // Text is copied out only after the UTF-8 check, so every returned string is valid UTF-8.
  if (base::find_invalid_utf8(text)) {
    return base::Err{LogError::sqlite(
        fmt::format("column {} ({}) holds text that is not UTF-8", index, row.column_name(index)))};
  }
  return std::string(text);
}

LogResult<std::optional<std::string>> optional_text_column(const Statement& row, int index) {
  if (row.column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(VREL_TRY(text_column(row, index)));
}

LogResult<std::optional<std::int32_t>> optional_i32_column(const Statement& row, int index) {
  int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::int32_t>();
  if (type != SQLITE_INTEGER) {
    return base::Err{
        LogError::sqlite(fmt::format("column {} ({}) holds {}, expected integer", index,
                                     row.column_name(index), storage_class_name(type)))};
  }
  std::int64_t value = row.column_int64(index);
  // column_int64 gives 64 bits; a stored 3000000000 is refused here instead of wrapping in the
  // cast.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return base::Err{LogError::sqlite(fmt::format("column {} ({}) value {} is out of range", index,
                                                  row.column_name(index), value))};
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(value));
}

}  // namespace

LogResult<std::vector<SyncLogFilePaths>> LogStore::write_sync_log(
    const sync::result::SyncExecutionResult& result) {
  // Checked first, before the stages are looked at, so a bad name writes nothing.
  if (!usable_as_directory(result.asset_name)) {
    return base::Err{LogError::invalid_asset_name(result.asset_name)};
  }
  std::string_view sync_type = sync::result::sync_type_text(result.sync_type);

  // Every start time is checked before any file is written, so bad input leaves nothing.
  std::vector<std::string> dates;
  for (const auto& stage : result.stages) {
    // parse_date runs before the file-name check, so a start time that fails both reports
    // parse_date's error.
    dates.push_back(VREL_TRY(parse_date(stage.started_at)));
    if (!usable_in_file_name(stage.started_at)) {
      return base::Err{LogError::invalid_timestamp(stage.started_at)};
    }
  }
  // Every stage's output files are written before the transaction opens, so a large output
  // never holds the database's write lock while it goes to disk.
  CreatedFiles created;
  std::vector<SyncLogFilePaths> paths;
  for (size_t i = 0; i < result.stages.size(); ++i) {
    const auto& stage = result.stages[i];
    std::string_view stage_text = sync::result::stage_text(stage.stage);
    // An empty base makes stage_log_paths give paths relative to the log directory. Those go on
    // record, while the joined paths are the ones written and stored.
    const SyncLogFilePaths relative = stage_log_paths(std::filesystem::path(), result.asset_name,
                                                      stage.started_at, dates[i], stage_text);
    SyncLogFilePaths planned{logs_dir_ / relative.stdout_path, logs_dir_ / relative.stderr_path};
    // Every stage is noted before any writing, so the presence check sees the directory as the
    // call found it.
    VREL_TRY_VOID(created.note(planned.stdout_path, relative.stdout_path));
    VREL_TRY_VOID(created.note(planned.stderr_path, relative.stderr_path));
    paths.push_back(std::move(planned));
  }
  VREL_TRY_VOID(created.put_on_record(logs_dir_));
  // A failed write returns at once; the CreatedFiles destructor then removes every new file,
  // written or not.
  for (size_t i = 0; i < result.stages.size(); ++i) {
    const auto& stage = result.stages[i];
    VREL_TRY_VOID(write_stage_logs(paths[i], stage.stdout_text, stage.stderr_text));
  }

  auto tx = VREL_TRY(Transaction::begin(db_).map_error(sqlite_error));
  // With no stages no statement is prepared, the empty transaction still commits, and an empty
  // path list is returned.
  if (!result.stages.empty()) {
    auto insert = VREL_TRY(db_.prepare(kInsertStage).map_error(sqlite_error));
    for (size_t i = 0; i < result.stages.size(); ++i) {
      const auto& stage = result.stages[i];
      // Paths are stored as text through a lossy decode, so a name that is not valid UTF-8 is
      // stored changed while the file keeps its real name.
      std::string stdout_path = base::decode_utf8_lossy(paths[i].stdout_path.native());
      std::string stderr_path = base::decode_utf8_lossy(paths[i].stderr_path.native());
      // reset lets the one prepared statement run again for the next stage; the new bindings
      // replace the old ones.
      VREL_TRY_VOID(insert.reset().map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(1, result.execution_id).map_error(sqlite_error));
      VREL_TRY_VOID(
          insert.bind_text(2, sync::result::stage_text(stage.stage)).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(3, result.asset_name).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(4, sync_type).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(5, stage.started_at).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(6, stage.finished_at).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_int64(7, stage.exit_code).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(8, stdout_path).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(9, stderr_path).map_error(sqlite_error));
      VREL_TRY_VOID(insert.bind_text(10, dates[i]).map_error(sqlite_error));
      VREL_TRY_VOID(insert.run().map_error(sqlite_error));
    }
  }
  VREL_TRY_VOID(tx.commit().map_error(sqlite_error));
  // Files are kept only once the rows are committed; any earlier return, a failed commit included,
  // removes them.
  created.keep();
  return paths;
}

namespace {

// One lock row, inside the caller's transaction or on its own.
LogResult<void> insert_lock_row(Database& db, const LogStore::LockLogEntry& entry) {
  // Attempt 3 becomes stage "lock_retry_3".
  std::string stage = fmt::format("lock_retry_{}", entry.attempt);
  std::string date = VREL_TRY(parse_date(entry.timestamp));
  std::string sql(kInsertLockRow);
  if (entry.conflict == LogStore::LockRowConflict::kReplace) sql += kReplaceLockRowClause;
  auto insert = VREL_TRY(db.prepare(sql).map_error(sqlite_error));
  // The timestamp fills both started_at and finished_at; the array order matches placeholders 1 to
  // 7.
  std::string_view values[] = {
      entry.execution_id, stage, entry.asset_name, entry.sync_type, entry.timestamp,
      entry.timestamp,    date};
  for (int i = 0; i < 7; ++i) {
    VREL_TRY_VOID(insert.bind_text(i + 1, values[i]).map_error(sqlite_error));
  }
  return insert.run().map_error(sqlite_error);
}

}  // namespace

LogResult<void> LogStore::write_sync_lock_log(std::string_view execution_id,
                                              std::string_view asset_name, std::uint32_t attempt,
                                              std::string_view sync_type,
                                              std::string_view timestamp,
                                              LockRowConflict conflict) {
  const LockLogEntry entry{execution_id, asset_name, attempt, sync_type, timestamp, conflict};
  auto tx = VREL_TRY(Transaction::begin(db_).map_error(sqlite_error));
  VREL_TRY_VOID(insert_lock_row(db_, entry));
  return tx.commit().map_error(sqlite_error);
}

std::vector<LogResult<void>> LogStore::write_sync_lock_logs(std::span<const LockLogEntry> entries) {
  // One outcome per entry, in entry order.
  std::vector<LogResult<void>> outcomes(entries.size());
  auto tx = Transaction::begin(db_);
  if (!tx.ok()) {
    // When the transaction cannot begin, no row is tried and every entry gets the same error.
    for (auto& outcome : outcomes) outcome = base::Err{sqlite_error(tx.error())};
    return outcomes;
  }
  // A failed insert undoes only its own statement, so the rows around it stay.
  for (std::size_t i = 0; i < entries.size(); ++i) outcomes[i] = insert_lock_row(db_, entries[i]);
  // A failed commit turns every success into the commit's error; entries that already failed keep
  // their own error.
  if (auto committed = tx->commit(); !committed.ok()) {
    for (auto& outcome : outcomes) {
      if (outcome.ok()) outcome = base::Err{sqlite_error(committed.error())};
    }
  }
  return outcomes;
}

LogResult<std::vector<SyncLogEntry>> LogStore::latest_sync_log(std::string_view asset_name) {
  // When has_sync_logs_ is false the query is not prepared and the result is empty.
  if (!has_sync_logs_) return std::vector<SyncLogEntry>{};
  auto query = VREL_TRY(db_.prepare(kLatestSync).map_error(sqlite_error));
  VREL_TRY_VOID(query.bind_text(1, asset_name).map_error(sqlite_error));
  std::vector<SyncLogEntry> rows;
  // step yields true while a row is available; the first bad column fails the whole read, dropping
  // rows already read.
  while (VREL_TRY(query.step().map_error(sqlite_error))) {
    SyncLogEntry entry;
    entry.execution_id = VREL_TRY(text_column(query, 0));
    entry.stage = VREL_TRY(text_column(query, 1));
    entry.asset_name = VREL_TRY(text_column(query, 2));
    entry.sync_type = VREL_TRY(text_column(query, 3));
    entry.started_at = VREL_TRY(text_column(query, 4));
    entry.finished_at = VREL_TRY(text_column(query, 5));
    // Only exit_code and the two paths may be NULL; a NULL in any other column is an error from
    // text_column.
    entry.exit_code = VREL_TRY(optional_i32_column(query, 6));
    entry.stdout_path = VREL_TRY(optional_text_column(query, 7));
    entry.stderr_path = VREL_TRY(optional_text_column(query, 8));
    entry.date = VREL_TRY(text_column(query, 9));
    rows.push_back(std::move(entry));
  }
  return rows;
}

nlohmann::ordered_json to_json(const SyncLogEntry& entry) {
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    // Absent values become JSON null rather than being left out.
    if (!value) return nullptr;
    return *value;
  };
  return nlohmann::ordered_json{{"executionId", entry.execution_id},
                                {"stage", entry.stage},
                                {"assetName", entry.asset_name},
                                {"syncType", entry.sync_type},
                                {"startedAt", entry.started_at},
                                {"finishedAt", entry.finished_at},
                                {"exitCode", optional(entry.exit_code)},
                                {"stdoutPath", optional(entry.stdout_path)},
                                {"stderrPath", optional(entry.stderr_path)},
                                {"date", entry.date}};
}

}  // namespace vrel::runtime::log
