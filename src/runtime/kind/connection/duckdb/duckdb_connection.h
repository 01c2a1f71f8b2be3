// DuckDbConnection: the DuckDB client, which runs the `duckdb` command-line tool once per
// operation on one database file. Holds only the path; operations are const and may run at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::duckdb {

class DuckDbConnection final : public Connection {
 public:
  // The path is used as given; a relative one is resolved by the tool against the working
  // directory it inherits. Nothing is opened here.
  explicit DuckDbConnection(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Runs the tool on `sql` (with "-json" when `json`) and returns its standard output, decoded
  // as UTF-8 with invalid sequences replaced. The tool inherits this process's whole environment,
  // working directory and standard input. A failed run carries its standard error as written, the
  // database path shown wherever it repeats it as a path is in a message, cut to its end
  // (base::quote_output). A path that cannot be one (base::not_a_path) fails before the tool
  // starts, and so does a caller whose bound has passed.
  // The tool runs in a process group of its own (led by a watcher, see
  // base::process::Command::own_process_group), which keeps a terminal's Ctrl-C away from it: the
  // caller's stop kills that group and reaps the tool, whatever the statement. DuckDB commits a
  // statement whole or not at all, so a statement killed half-way has changed nothing, and left
  // running the tool would keep the database file locked against the next call. Past the caller's
  // deadline the tool runs on unobserved (connection.h).
  ConnectionResult<std::string> run_cli(std::string_view sql, bool json,
                                        const base::Bound& when) const;

  // The value of the first row's column whose name sorts first in byte order.
  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const base::Bound& when) const override;
  // Needs a column: DuckDB keeps no modification time of tables. The column's latest value as
  // RFC 3339 UTC to whole seconds, the same whatever time zone the tool's session has.
  ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const override;
  SqlDialect sql_dialect() const override { return SqlDialect::kDuckDb; }
  ConnectionResult<void> execute_sql(std::string_view sql, const base::Bound& when) const override;
  // One: two tool processes on one database file get in each other's way.
  std::optional<std::size_t> max_concurrency() const override { return 1; }
  // The database file as the tool will open it: absolute, against this process's working
  // directory, with symbolic links resolved as far as the path exists. An in-memory database
  // (":memory:" or no path) is private to each tool process and shares nothing.
  std::optional<std::string> concurrency_scope() const override;
  // CREATE OR REPLACE TABLE ... AS SELECT * FROM read_json_auto(path): the tool reads the file
  // and infers the columns. An empty dataset leaves the table in the default schema.
  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const base::Bound& when) const override;
  // DROP TABLE IF EXISTS, the table named as load_jsonl names it.
  ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                    const base::Bound& when) const override;

 private:
  std::string path_;
};

// The tool's arguments after the program name: database, SQL, then "-json" when asked. A
// database path starting with '-' gets "./" in front and SQL starting with '.' or '-' gets a
// space in front, so neither is read as an option or a dot-command.
std::vector<std::string> cli_args(std::string_view database, std::string_view sql, bool json);

// "name" with every '"' doubled.
std::string quote_identifier(std::string_view name);
// 'text' with every '\'' doubled.
std::string quote_literal(std::string_view text);

}  // namespace vrel::runtime::kind::connection::duckdb
