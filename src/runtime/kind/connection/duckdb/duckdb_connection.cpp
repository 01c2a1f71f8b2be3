#include "runtime/kind/connection/duckdb/duckdb_connection.h"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/json/write.h"
#include "base/process/child.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "runtime/duration/unicode_space.h"
#include "runtime/kind/connection/sql_quote.h"

namespace vrel::runtime::kind::connection::duckdb {

namespace process = base::process;
using base::Err;

namespace {

constexpr std::string_view kProgram = "duckdb";

ConnectionError run_failure(const process::ProcessError& error) {
  switch (error.kind) {
    case process::ProcessErrorKind::kTimeout:
      return ConnectionError::abandoned("deadline passed before duckdb finished");
    case process::ProcessErrorKind::kCancelled: {
      ConnectionError stopped = ConnectionError::abandoned("stop requested before duckdb finished");
      stopped.by_stop = true;
      return stopped;
    }
    case process::ProcessErrorKind::kSpawn:
    case process::ProcessErrorKind::kIo:
      break;
  }
  return ConnectionError::query(fmt::format("failed to run duckdb CLI: {}", error.to_string()));
}

}  // namespace

std::vector<std::string> cli_args(std::string_view database, std::string_view sql, bool json) {
  std::vector<std::string> args;
  args.reserve(3);
  args.push_back(database.starts_with('-') ? fmt::format("./{}", database) : std::string(database));
  // Leading white space changes nothing for the SQL parser.
  bool unsafe_sql = sql.starts_with('.') || sql.starts_with('-');
  args.push_back(unsafe_sql ? fmt::format(" {}", sql) : std::string(sql));
  if (json) args.emplace_back("-json");
  return args;
}

std::string quote_identifier(std::string_view name) { return quote_doubling(name, '"'); }
std::string quote_literal(std::string_view text) { return quote_doubling(text, '\''); }

namespace {

// A table of `dataset`, or of the default schema when the dataset is empty.
std::string qualified_name(std::string_view dataset, std::string_view table) {
  if (dataset.empty()) return quote_identifier(table);
  return fmt::format("{}.{}", quote_identifier(dataset), quote_identifier(table));
}

}  // namespace

ConnectionResult<std::string> DuckDbConnection::run_cli(std::string_view sql, bool json,
                                                        const base::Bound& when) const {
  // A key or a token written as the database never reaches the tool's command line.
  if (auto kind = base::not_a_path(path_)) {
    return Err{ConnectionError::query(
        fmt::format("duckdb was not started: the database path holds {}", *kind))};
  }
  process::Command command;
  command.program = std::string(kProgram);
  command.args = cli_args(path_, sql, json);
  command.env = std::nullopt;  // the whole environment of this process
  command.stdin_mode = process::Stdio::kInherit;
  command.stdout_mode = process::Stdio::kPipe;
  command.stderr_mode = process::Stdio::kPipe;

  process::WaitOptions wait;
  wait.bound = when;
  wait.on_give_up = process::GiveUp::kAbandon;
  wait.on_stop = process::GiveUp::kKill;

  auto output = process::run(command, wait);
  if (!output.ok()) return Err{run_failure(output.error())};
  if (!output->status.success()) {
    // The database is the first argument, as the tool was given it ("./" before a name that
    // starts with "-").
    return Err{ConnectionError::query(
        base::quote_output(base::decode_utf8_lossy(output->err), {command.args.front(), path_}))};
  }
  return base::decode_utf8_lossy(output->out);
}

ConnectionResult<nlohmann::json> DuckDbConnection::query_scalar(std::string_view sql,
                                                                const base::Bound& when) const {
  std::string out = VREL_TRY(run_cli(sql, true, when));
  if (duration::trim_unicode_space(out).empty()) {
    return Err{ConnectionError::query("query returned no rows")};
  }
  // std::map orders the members by byte order and keeps the last of a repeated name.
  using Rows = std::vector<std::map<std::string, nlohmann::json>>;
  auto rows = base::json::read_text<Rows>(out);
  if (!rows.ok()) {
    return Err{ConnectionError::query(
        fmt::format("failed to parse JSON output: {}", rows.error().to_string()))};
  }
  if (rows->empty()) return Err{ConnectionError::query("query returned no rows")};
  auto& first = rows->front();
  if (first.empty()) return Err{ConnectionError::query("query returned no columns")};
  return std::move(first.begin()->second);
}

ConnectionResult<std::string> DuckDbConnection::freshness_sql(
    std::string_view table, std::optional<std::string_view> column) const {
  if (!column) {
    return Err{ConnectionError::query(
        "DuckDB does not support metadata-based freshness; specify a column")};
  }
  // A TIMESTAMP holds UTC. Going through the epoch reads it so and a TIMESTAMP WITH TIME ZONE as
  // its instant, and formats a plain timestamp, so the tool's session zone (the caller's TZ)
  // never shifts the result; `AT TIME ZONE 'UTC'` would turn a TIMESTAMP into a zoned value that
  // strftime then prints in that session zone.
  return fmt::format(
      "SELECT strftime(make_timestamp(epoch_us(MAX({}))), '%Y-%m-%dT%H:%M:%SZ') FROM {}",
      quote_identifier(*column), quote_identifier(table));
}

std::optional<std::string> DuckDbConnection::concurrency_scope() const {
  if (path_.empty() || path_ == ":memory:") return std::nullopt;
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(path_, ec);
  if (ec) file = std::filesystem::path(path_);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(file, ec);
  if (ec) resolved = file.lexically_normal();
  return fmt::format("duckdb:{}", resolved.string());
}

ConnectionResult<void> DuckDbConnection::execute_sql(std::string_view sql,
                                                     const base::Bound& when) const {
  VREL_TRY(run_cli(sql, false, when));
  return {};
}

ConnectionResult<void> DuckDbConnection::load_jsonl(std::string_view dataset,
                                                    std::string_view table,
                                                    const std::filesystem::path& path,
                                                    const base::Bound& when) const {
  const std::string& native = path.native();
  if (base::find_invalid_utf8(native)) return Err{ConnectionError::query("invalid path")};
  std::string sql = fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM read_json_auto({})",
                                qualified_name(dataset, table), quote_literal(native));
  return execute_sql(sql, when);
}

ConnectionResult<void> DuckDbConnection::drop_table(std::string_view dataset,
                                                    std::string_view table,
                                                    const base::Bound& when) const {
  return execute_sql(fmt::format("DROP TABLE IF EXISTS {}", qualified_name(dataset, table)), when);
}

}  // namespace vrel::runtime::kind::connection::duckdb
