// A thin RAII layer over the SQLite C API: a connection, prepared statements with ?N binds, and
// a transaction guard. A Database and its Statements belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace vrel::runtime::log {

// One failure of the SQLite layer: its extended result code and its text.
struct SqliteError {
  int code = SQLITE_ERROR;
  std::string message;
  // SQLITE_BUSY: the statement's wait for another connection's lock was ended by the caller's stop
  // (Ctrl-C), not by its time limit. The one way to tell a stop from a failure: any other failure
  // is not one, even when the stop came with it.
  bool by_stop = false;

  std::string to_string() const { return message; }
};

template <class T>
using SqliteResult = base::Result<T, SqliteError>;

class Statement;

// How long, and until what, a connection's statements wait for another connection's lock; kept
// where SQLite's busy handler finds it however the Database moves. Shared by a Database and its
// Statements, on the one thread that uses them.
struct BusyWait {
  std::chrono::milliseconds limit;
  std::stop_token stop;
  // When SQLite first found the file locked, for the wait under way.
  base::Clock::MonoTime since{};
  // The last wait of the call under way ended at the stop; cleared as each call begins.
  bool ended_by_stop = false;
};

// Held while a connection writes. Connections of this process to one database file share one
// gate, so their writers wait for each other instead of running into the busy timeout, which
// then only applies to writers of other processes. Empty for a database without a file.
using WriteGate = std::unique_lock<std::mutex>;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        write_gate_(std::move(other.write_gate_)),
        busy_wait_(std::move(other.busy_wait_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // What a connection may do with its file.
  enum class Access {
    kReadWrite,  // creating the file when missing
    // An existing file only, never created. It is opened for writing all the same, as SQLite
    // needs to roll back the journal that a writer killed inside its transaction left: a
    // read-only connection could not, and would fail every read until some writer came.
    kExisting,
  };

  // Opens as `access` says, without the per-connection mutex; extended result codes on. A
  // statement that finds the file locked by another connection tries again after short pauses
  // for up to `busy_timeout_ms`, or until `stop` is requested, and then fails with SQLITE_BUSY
  // ("database is locked"): the caller's Ctrl-C ends the wait at once, and the failure is then
  // marked SqliteError::by_stop. The path is a file name, never a URI or an in-memory database:
  // "file:x" and ":memory:" name the files of those names, whatever SQLite's URI default.
  static SqliteResult<Database> open(std::string_view path, int busy_timeout_ms,
                                     Access access = Access::kReadWrite, std::stop_token stop = {});

  // Runs a batch of statements that return no rows.
  SqliteResult<void> exec(const char* sql);
  SqliteResult<Statement> prepare(std::string_view sql);

  // Waits for this process's other writers of the file; hold it across a write outside a
  // Transaction (which takes it itself). Never take it twice on one thread.
  WriteGate lock_writes();

  sqlite3* handle() const { return db_; }
  // The error of the last failed call on this connection.
  SqliteError last_error() const;

 private:
  static int wait_while_busy(void* busy_wait, int tries);

  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<std::mutex> write_gate_;
  std::unique_ptr<BusyWait> busy_wait_;
};

class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), busy_wait_(other.busy_wait_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as ?N in the statement text.
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  // Runs a statement that returns no row.
  SqliteResult<void> run();
  SqliteResult<void> reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string_view column_name(int index) const;
  int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
  std::int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
  // The bytes of a TEXT or BLOB value (empty for NULL).
  std::string_view column_text(int index) const;
  std::string_view column_blob(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, BusyWait* busy_wait)
      : db_(db), stmt_(stmt), busy_wait_(busy_wait) {}
  SqliteResult<void> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The connection's, or null when it does not wait.
  BusyWait* busy_wait_ = nullptr;
};

// A write transaction that holds the database's write gate until it ends. Rolls back on
// destruction unless committed, so an early error return leaves no partial rows.
class Transaction {
 public:
  static SqliteResult<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), gate_(std::move(other.gate_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  SqliteResult<void> commit();

 private:
  Transaction(Database* db, WriteGate gate) : db_(db), gate_(std::move(gate)) {}
  Database* db_ = nullptr;
  WriteGate gate_;
};

}  // namespace vrel::runtime::log
