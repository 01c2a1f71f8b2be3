#include "runtime/log/log_store.h"

#include "base/file.h"
#include "base/quote.h"
#include "runtime/log/pending_output.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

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

LogError sqlite_error(const SqliteError& error) {
  return LogError::stopped(LogError::sqlite(error.to_string()), error.by_stop);
}

namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite opens whatever is at the path: a FIFO it cannot read, a device it reads without end or
// writes a journal beside. Only a regular file (or nothing yet) is a database; a path that cannot
// be looked at is an error, never taken for a database still to be made.
LogResult<void> check_regular_file(const std::filesystem::path& db_path) {
  struct stat info;
  if (::stat(db_path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return base::Err{LogError::io(base::file_error(db_path, errno).message)};
  }
  if (!S_ISREG(info.st_mode)) {
    return base::Err{
        LogError::sqlite(fmt::format("{} is not a regular file", base::shown_path(db_path)))};
  }
  return {};
}

// Why SQLite had to write a database that its reader may only read; empty for another failure.
// Before it reads, SQLite rolls back the journal of a writer killed inside its transaction, and
// a database in WAL mode is read through its "-shm" file, which SQLite makes and initialises.
std::string_view read_needs_write(int code) {
  switch (code) {
    case SQLITE_READONLY_ROLLBACK:
      return "a writer was interrupted inside a transaction, and rolling back its journal needs "
             "write access to the database and its folder";
    case SQLITE_READONLY_DIRECTORY:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_RECOVERY:
    case SQLITE_READONLY_CANTLOCK:
      return "the database is in WAL mode, and reading it needs write access to its folder and "
             "its -wal and -shm files";
  }
  if ((code & 0xff) == SQLITE_READONLY) {
    return "reading it needs write access to the database and its folder when a journal is to "
           "be rolled back or the database is in WAL mode";
  }
  return {};
}

// A failure while the database is opened names it: SQLite's own texts ("unable to open database
// file", "file is not a database", "attempt to write a readonly database") do not, and the last
// one does not say why a reader had to write.
auto opening_error(const std::filesystem::path& db_path) {
  return [&db_path](const SqliteError& error) {
    const std::string_view why = read_needs_write(error.code);
    SqliteError named = error;
    named.message = why.empty()
                        ? fmt::format("{}: {}", base::shown_path(db_path), error.message)
                        : fmt::format("{}: {} ({})", base::shown_path(db_path), error.message, why);
    return sqlite_error(named);
  };
}

}  // namespace

LogResult<LogStore> LogStore::open(const std::filesystem::path& db_path,
                                   std::filesystem::path logs_dir, const base::Clock& clock,
                                   std::stop_token stop) {
  VREL_TRY_VOID(check_regular_file(db_path));
  Database db = VREL_TRY(Database::open(db_path.native(), kBusyTimeoutMs,
                                        Database::Access::kReadWrite, std::move(stop))
                             .map_error(opening_error(db_path)));
  {
    // One transaction: a reader of a new database finds all the tables or none of them (a
    // database it knows to be new), never some, and a failure leaves none behind.
    auto schema = VREL_TRY(Transaction::begin(db).map_error(opening_error(db_path)));
    VREL_TRY_VOID(db.exec(kSchema).map_error(opening_error(db_path)));
    VREL_TRY_VOID(schema.commit().map_error(opening_error(db_path)));
  }
  (void)remove_orphaned_output(db, logs_dir, clock);
  return LogStore(std::move(db), std::move(logs_dir));
}

LogResult<LogStore> LogStore::open_existing(const std::filesystem::path& db_path,
                                            std::filesystem::path logs_dir, std::stop_token stop) {
  VREL_TRY_VOID(check_regular_file(db_path));
  Database db = VREL_TRY(
      Database::open(db_path.native(), kBusyTimeoutMs, Database::Access::kExisting, std::move(stop))
          .map_error(opening_error(db_path)));
  // Reading the schema reads the file's header too, so a file that is no database fails here,
  // and a hot journal is rolled back first.
  auto query =
      VREL_TRY(db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_logs'")
                   .map_error(opening_error(db_path)));
  const bool has_sync_logs = VREL_TRY(query.step().map_error(opening_error(db_path)));
  return LogStore(std::move(db), std::move(logs_dir), has_sync_logs);
}

}  // namespace vrel::runtime::log
