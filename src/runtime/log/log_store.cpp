#include "runtime/log/log_store.h"

#include "runtime/log/log_internal.h"
#include "runtime/log/pending_output.h"

#include <string>

namespace vrel::runtime::log {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS evaluate_logs (\n"
    "            evaluation_id  TEXT NOT NULL,\n"
    "            condition_name TEXT NOT NULL,\n"
    "            asset_name     TEXT NOT NULL,\n"
    "            condition_type TEXT,\n"
    "            started_at     TEXT NOT NULL,\n"
    "            finished_at    TEXT NOT NULL,\n"
    "            result         TEXT NOT NULL,\n"
    "            detail         TEXT DEFAULT '',\n"
    "            date           TEXT NOT NULL,\n"
    "            PRIMARY KEY (evaluation_id, condition_name)\n"
    "        );\n"
    "\n"
    "        CREATE TABLE IF NOT EXISTS sync_logs (\n"
    "            execution_id TEXT    NOT NULL,\n"
    "            stage        TEXT    NOT NULL,\n"
    "            asset_name   TEXT    NOT NULL,\n"
    "            sync_type    TEXT    NOT NULL,\n"
    "            started_at   TEXT    NOT NULL,\n"
    "            finished_at  TEXT    NOT NULL,\n"
    "            exit_code    INTEGER,\n"
    "            stdout_path  TEXT,\n"
    "            stderr_path  TEXT,\n"
    "            date         TEXT    NOT NULL,\n"
    "            PRIMARY KEY (execution_id, stage)\n"
    "        );\n"
    "\n"
    "        CREATE TABLE IF NOT EXISTS sync_evaluations (\n"
    "            execution_id  TEXT NOT NULL,\n"
    "            evaluation_id TEXT NOT NULL,\n"
    "            PRIMARY KEY (execution_id, evaluation_id)\n"
    "        );";

std::string LogError::to_string() const {
  switch (kind) {
    case Kind::kSqlite:
      return "sqlite error: " + detail;
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kInvalidTimestamp:
      return "invalid timestamp format: " + detail;
    case Kind::kInvalidAssetName:
      return "invalid asset name: " + detail;
  }
  return detail;
}

LogError sqlite_error(SqliteError error) { return LogError::sqlite(error.to_string()); }

LogResult<LogStore> LogStore::open(const std::filesystem::path& db_path,
                                   std::filesystem::path logs_dir, const base::Clock& clock) {
  constexpr int kBusyTimeoutMs = 5000;
  Database db = VREL_TRY(Database::open(db_path.native(), kBusyTimeoutMs).map_error(sqlite_error));
  {
    WriteGate gate = db.lock_writes();
    VREL_TRY_VOID(db.exec(kSchema).map_error(sqlite_error));
  }
  (void)remove_orphaned_output(db, logs_dir, clock);
  return LogStore(std::move(db), std::move(logs_dir));
}

}  // namespace vrel::runtime::log
