// Connection: the interface every warehouse client implements (BigQuery, Snowflake, DuckDB).
// A client is owned by whoever called connect and used by shared reference: every operation is
// const and may run on several threads at once. Operations that reach the warehouse block the
// calling thread until the answer, an error, or the caller's bound (base::Bound) passes.
//
// A caller whose bound passes gets ConnectionError kAbandoned at once (abandoned_error), and one
// whose bound has passed before a call starts nothing. Giving up ends the request, but never the
// work already handed to a warehouse service: it runs to its end unobserved and its result is
// dropped. A child process likewise runs on past the deadline; at a stop, the client kills it
// (DuckDB's tool, with its process group).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bound.h"
#include "base/result.h"
#include "runtime/kind/connection/connection_error.h"

namespace vrel::runtime::kind::connection {

template <class T>
using ConnectionResult = base::Result<T, ConnectionError>;

// The SQL dialect in which a user's SQL is checked before it is sent to the warehouse.
enum class SqlDialect { kBigQuery, kSnowflake, kDuckDb };

class Connection {
 public:
  virtual ~Connection() = default;

  // The first value of the first row; JSON null when that value is NULL.
  virtual ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                        const base::Bound& when) const = 0;
  // SQL whose scalar result is the table's last-modified time.
  virtual ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const = 0;
  virtual SqlDialect sql_dialect() const = 0;
  // Runs a statement and discards what it returns.
  virtual ConnectionResult<void> execute_sql(std::string_view sql,
                                             const base::Bound& when) const = 0;
  // How many operations may usefully run at once on this connection; none means no limit.
  virtual std::optional<std::size_t> max_concurrency() const = 0;
  // What that limit is counted over: clients whose scopes are equal reach the same database,
  // so their operations share one limit (see ConcurrencyLimits). None, the default: the limit
  // belongs to this client alone.
  virtual std::optional<std::string> concurrency_scope() const { return std::nullopt; }
  // Replaces the contents of `dataset`.`table` with the rows of a local JSON-lines file.
  virtual ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                            const std::filesystem::path& path,
                                            const base::Bound& when) const = 0;
  // Removes `dataset`.`table` when it exists, naming it exactly as load_jsonl does; a missing
  // table is no error. This default serves clients without loads, which have no table of
  // their own to remove: it fails with Query "dropping tables is not supported by this client".
  virtual ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                            const base::Bound& when) const;
  // One JSON value per row. This default serves clients without a row reader of their own: it
  // runs query_scalar, so it yields at most one row and only its first value (none for NULL),
  // and a query without rows fails as query_scalar does.
  virtual ConnectionResult<std::vector<nlohmann::json>> query_rows(std::string_view sql,
                                                                   const base::Bound& when) const;
};

// The JSON-lines file of a load_jsonl, read whole, for clients that send its contents; Query
// "cannot read JSONL file: {the system's text}" when it cannot be read.
ConnectionResult<std::string> read_jsonl_file(const std::filesystem::path& path);

}  // namespace vrel::runtime::kind::connection
