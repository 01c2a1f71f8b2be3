// LogStore: the SQLite history of evaluations and sync runs (`logs.db`) plus the directory of
// stage output files. One store belongs to one thread at a time; open one store per user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bound.h"
#include "base/clock.h"
#include "base/result.h"
#include "runtime/evaluate/result/asset_eval_result.h"
#include "runtime/log/log_error.h"
#include "runtime/log/sqlite.h"
#include "runtime/log/sync_log_entry.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::log {

template <class T>
using LogResult = base::Result<T, LogError>;

// LogError::sqlite with the SQLite layer's text, marked stopped when that failure is by_stop: the
// one way a SQLite failure becomes the store's error.
LogError sqlite_error(const SqliteError& error);

// The schema batch run at every open; existing tables are left as they are.
extern const char* const kSchema;

// The tables whose rows extract_rows_jsonl can read.
inline constexpr std::string_view kLogTables[] = {"evaluate_logs", "sync_logs", "sync_evaluations"};

// What extract_rows_jsonl returns: the row id of the last row written (the watermark when none
// was) and how many lines were written.
struct ExtractedRows {
  std::int64_t last_row_id = 0;
  std::uint64_t count = 0;
};

// Called once per extracted row; may change the object before its line is written.
using RowHook = std::function<void(nlohmann::json& row)>;

// One evaluation's rows, as write_evaluate_log takes them; the views must outlive the call.
struct EvaluateLogEntry {
  std::string_view evaluation_id;
  const evaluate::result::AssetEvalResult* result = nullptr;
  std::string_view started_at;
  std::string_view finished_at;
};

class LogStore {
 public:
  // Opens (creating when missing) the database; the directory holding it must exist. The
  // stage-log directory is kept as given and not created. Something at the path that is not a
  // regular file (a FIFO, a device, through a link or not) is refused: "<path> is not a regular
  // file"; a path that cannot be looked at, or a database that cannot be opened, fails with a
  // text that names the path. The output files that writers killed before their commit left in
  // the stage-log directory, and that no row names, are removed (remove_orphaned_output, with
  // `clock` judging their age); that sweep never fails the opening. A statement that finds the
  // database locked by another process waits for it for up to 5 seconds, or until `stop` (the
  // caller's Ctrl-C), and then fails with "database is locked", LogError::stopped when the stop
  // ended the wait. The same holds for every later statement of the store.
  static LogResult<LogStore> open(const std::filesystem::path& db_path,
                                  std::filesystem::path logs_dir,
                                  const base::Clock& clock = base::system_clock(),
                                  std::stop_token stop = {});

  // For a reader that must change nothing (status): opens an existing database, never creating
  // one, runs no schema and writes no row. It reads the committed state: a transaction that a
  // writer killed midway left in its journal is rolled back by SQLite, as at any opening that
  // may write. SQLite keeps the journal mode of the file: one that another program switched to
  // WAL gets its "-wal" and "-shm" files while open. What is not a regular file is refused as
  // open does, a file that is no database fails ("<path>: file is not a database"), and a
  // database without the sync_logs table (an empty file) holds no history: latest_sync_log then
  // gives no rows. Only latest_sync_log may be called on such a store. A lock held by another
  // process is waited for as open says, until `stop`.
  static LogResult<LogStore> open_existing(const std::filesystem::path& db_path,
                                           std::filesystem::path logs_dir,
                                           std::stop_token stop = {});

  // One evaluate_logs row per condition, all in one transaction.
  LogResult<void> write_evaluate_log(std::string_view evaluation_id,
                                     const evaluate::result::AssetEvalResult& result,
                                     std::string_view started_at, std::string_view finished_at);

  // write_evaluate_log for each entry, all in one transaction, so many evaluations cost one
  // commit: each entry's rows under a savepoint of their own, so an entry that fails leaves the
  // others written; a transaction that cannot begin or commit fails them all. One outcome per
  // entry, in order.
  std::vector<LogResult<void>> write_evaluate_logs(std::span<const EvaluateLogEntry> entries);

  // Checks every stage's start time, writes every stage's output files, then one sync_logs row
  // per stage in one transaction. When any step fails, the output files this call created are
  // removed again; files that were there before it stay. The files it creates are on record
  // (PendingOutput) until then, so a later opening removes them should the process die first.
  LogResult<std::vector<SyncLogFilePaths>> write_sync_log(
      const sync::result::SyncExecutionResult& result);

  // What a lock row does when its execution already has a row for the same attempt (the key).
  enum class LockRowConflict {
    kFail,     // the insert fails
    kReplace,  // the row takes the place of the one there, so a later status is never lost
  };

  // One lock-wait row ("lock_retry_<attempt>") with no exit code and no output paths.
  LogResult<void> write_sync_lock_log(std::string_view execution_id, std::string_view asset_name,
                                      std::uint32_t attempt, std::string_view sync_type,
                                      std::string_view timestamp,
                                      LockRowConflict conflict = LockRowConflict::kFail);

  // One lock row, as write_sync_lock_logs takes it; the views must outlive the call.
  struct LockLogEntry {
    std::string_view execution_id;
    std::string_view asset_name;
    std::uint32_t attempt = 0;
    std::string_view sync_type;
    std::string_view timestamp;
    LockRowConflict conflict = LockRowConflict::kFail;
  };

  // write_sync_lock_log for each entry, all in one transaction: a row that fails fails alone; a
  // transaction that cannot begin or commit fails them all. One outcome per entry, in order.
  std::vector<LogResult<void>> write_sync_lock_logs(std::span<const LockLogEntry> entries);

  // The rows of the asset's newest execution (by started_at), oldest stage first.
  LogResult<std::vector<SyncLogEntry>> latest_sync_log(std::string_view asset_name);

  // Streams the rows of `table` above `watermark`, in row-id order, as JSON lines with sorted
  // keys. Only the names in kLogTables are accepted. The bound is looked at before each row: once
  // it has passed (the caller's Ctrl-C), no more rows are written and the call fails with Io
  // "the caller gave up before every row was written", so a long backlog never holds it up; that
  // failure is LogError::stopped when the bound's stop ended it. Any other failure is not, even
  // when the stop came with it.
  LogResult<ExtractedRows> extract_rows_jsonl(std::string_view table, std::int64_t watermark,
                                              std::ostream& sink, const RowHook& hook = {},
                                              const base::Bound& when = {});

  // The connection, for the sync workflow's sync_evaluations rows.
  Database& connection() { return db_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }

 private:
  LogStore(Database db, std::filesystem::path logs_dir, bool has_sync_logs = true)
      : db_(std::move(db)), logs_dir_(std::move(logs_dir)), has_sync_logs_(has_sync_logs) {}

  Database db_;
  std::filesystem::path logs_dir_;
  // False for a store of open_existing whose database has no sync_logs table.
  bool has_sync_logs_ = true;
};

}  // namespace vrel::runtime::log
