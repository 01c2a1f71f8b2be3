#include "runtime/log/sqlite.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "base/bound.h"
#include "base/clock.h"
#include "base/file.h"

namespace vrel::runtime::log {
namespace {

// One gate per database file name (SQLite's absolute name of the main database), shared by
// every open connection to it and dropped with the last one.
std::shared_ptr<std::mutex> write_gate_for(const char* file) {
  if (file == nullptr || *file == '\0') return nullptr;
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> gates;
  std::lock_guard lock(registry_mutex);
  auto found = gates.find(std::string_view(file));
  if (found != gates.end()) {
    if (auto gate = found->second.lock()) return gate;
  }
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto gate = std::make_shared<std::mutex>();
  gates[file] = gate;
  return gate;
}

// A call into SQLite begins: no wait of it has ended yet.
void begin_call(BusyWait* busy_wait) {
  if (busy_wait != nullptr) busy_wait->ended_by_stop = false;
}

// Whether a call that failed with `code` gave up a wait that the caller's stop ended.
bool busy_by_stop(int code, const BusyWait* busy_wait) {
  return (code & 0xff) == SQLITE_BUSY && busy_wait != nullptr && busy_wait->ended_by_stop;
}

// The failure of the call under way, marked by_stop as busy_by_stop says.
SqliteError error_of(sqlite3* db, int rc, const BusyWait* busy_wait) {
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  SqliteError error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  error.by_stop = busy_by_stop(error.code, busy_wait);
  // SQLite's text for a file it cannot open or use ("unable to open database file", "disk I/O
  // error") leaves out why; the operating system's answer says it ("Permission denied").
  const int primary = error.code & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    if (const int os_error = sqlite3_system_errno(db); os_error != 0) {
      error.message += ": " + base::os_error_text(os_error);
    }
  }
  return error;
}

}  // namespace

int Database::wait_while_busy(void* busy_wait, int tries) {
  // SQLite's own pauses: short at first, as most writers are done within a few milliseconds.
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kPauses = static_cast<int>(std::size(kPausesMs));
  auto& wait = *static_cast<BusyWait*>(busy_wait);
  const base::Clock& clock = base::system_clock();
  if (tries == 0) wait.since = clock.monotonic();
  const base::Bound bound{wait.stop, wait.since + wait.limit, &clock};
  if (const base::Bound::Passed passed = bound.passed()) {
    wait.ended_by_stop = passed.by_stop;
    return 0;
  }
  // One more try once the pause has ended, the deadline's included; none at a stop.
  if (bound.pause(std::chrono::milliseconds(kPausesMs[std::min(tries, kPauses - 1)]))) return 1;
  wait.ended_by_stop = true;
  return 0;
}

Database::~Database() { sqlite3_close_v2(db_); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    write_gate_ = std::move(other.write_gate_);
    busy_wait_ = std::move(other.busy_wait_);
  }
  return *this;
}

SqliteResult<Database> Database::open(std::string_view path, int busy_timeout_ms, Access access,
                                      std::stop_token stop) {
  // sqlite3_open_v2 stops at the first NUL; a name holding one would open another file.
  if (path.find('\0') != std::string_view::npos) {
    return base::Err{SqliteError{SQLITE_MISUSE, "database path contains a NUL byte"}};
  }
  // SQLite reads some names as something else than a file: one beginning with "file:" as a URI
  // (even without SQLITE_OPEN_URI, when the library is built to read URIs everywhere, as
  // Debian's is) and ":memory:" as a database in memory. With "./" in front, a relative name is
  // always the file of that name.
  std::string name = path.starts_with('/') ? std::string(path) : "./" + std::string(path);
  sqlite3* raw = nullptr;
  const int mode = access == Access::kExisting ? SQLITE_OPEN_READWRITE
                                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(name.c_str(), &raw, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return base::Err{error_of(raw, rc, nullptr)};
  sqlite3_extended_result_codes(raw, 1);
  if (busy_timeout_ms > 0) {
    db.busy_wait_ = std::make_unique<BusyWait>(
        BusyWait{std::chrono::milliseconds(busy_timeout_ms), std::move(stop)});
    rc = sqlite3_busy_handler(raw, &Database::wait_while_busy, db.busy_wait_.get());
    if (rc != SQLITE_OK) return base::Err{error_of(raw, rc, nullptr)};
  }
  db.write_gate_ = write_gate_for(sqlite3_db_filename(raw, "main"));
  return db;
}

SqliteResult<void> Database::exec(const char* sql) {
  char* message = nullptr;
  begin_call(busy_wait_.get());
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteError error{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
  error.by_stop = busy_by_stop(error.code, busy_wait_.get());
  sqlite3_free(message);
  return base::Err{std::move(error)};
}

SqliteResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  begin_call(busy_wait_.get());
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Err{error_of(db_, rc, busy_wait_.get())};
  }
  if (stmt == nullptr) return base::Err{SqliteError{SQLITE_MISUSE, "empty statement"}};
  return Statement(db_, stmt, busy_wait_.get());
}

WriteGate Database::lock_writes() {
  if (!write_gate_) return {};
  return WriteGate(*write_gate_);
}

SqliteError Database::last_error() const {
  return error_of(db_, sqlite3_errcode(db_), busy_wait_.get());
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    busy_wait_ = other.busy_wait_;
  }
  return *this;
}

SqliteResult<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return base::Err{error_of(db_, rc, nullptr)};
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

SqliteResult<bool> Statement::step() {
  begin_call(busy_wait_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Err{error_of(db_, rc, busy_wait_)};
}

SqliteResult<void> Statement::run() {
  bool row = VREL_TRY(step());
  if (row) return base::Err{SqliteError{SQLITE_MISUSE, "statement returned a row"}};
  return {};
}

SqliteResult<void> Statement::reset() {
  // A failed last step fails the reset with its own error: the step's wait is the one judged.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return base::Err{error_of(db_, rc, busy_wait_)};
  return {};
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

std::string_view Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string_view Statement::column_blob(int index) const {
  const void* blob = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (blob == nullptr) return {};
  return std::string_view(static_cast<const char*>(blob), static_cast<size_t>(size));
}

SqliteResult<Transaction> Transaction::begin(Database& db) {
  WriteGate gate = db.lock_writes();
  VREL_TRY_VOID(db.exec("BEGIN DEFERRED"));
  return Transaction(&db, std::move(gate));
}

Transaction::~Transaction() {
  if (db_ != nullptr) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

SqliteResult<void> Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  auto result = db->exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; end it so the connection stays usable.
  if (!result.ok()) sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  gate_ = {};
  return result;
}

}  // namespace vrel::runtime::log
