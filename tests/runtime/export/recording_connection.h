// A warehouse client that records the export's load and statement calls (with the file's lines
// as they were at load time) and fails the calls it is told to. Single-threaded use.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kind/connection/connection.h"
#include "support/temp_dir.h"

namespace vrel::testing {

using runtime::kind::connection::abandoned_error;
using runtime::kind::connection::ConnectionError;
using runtime::kind::connection::ConnectionResult;
using runtime::kind::connection::SqlDialect;

// A BigQuery-like warehouse that the export uses for loads and statements only: the condition
// queries fail with "unused".
class ExportWarehouse : public runtime::kind::connection::Connection {
 public:
  ConnectionResult<nlohmann::json> query_scalar(std::string_view,
                                                const base::Bound&) const override {
    return base::Err{ConnectionError::query("unused")};
  }
  ConnectionResult<std::string> freshness_sql(std::string_view,
                                              std::optional<std::string_view>) const override {
    return base::Err{ConnectionError::query("unused")};
  }
  SqlDialect sql_dialect() const override { return SqlDialect::kBigQuery; }
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
};

class RecordingConnection : public ExportWarehouse {
 public:
  struct Call {
    // "load", "sql" or "drop".
    std::string kind;
    std::string dataset;
    std::string table;
    std::string path;
    // The file's lines for a load; the statement for "sql".
    std::vector<std::string> lines;
    std::string sql;
  };

  // Loads into these staging tables, or into a run's own table of that name followed by '_' and
  // its suffix, fail with "query failed: load refused".
  std::set<std::string, std::less<>> failing_loads;
  // Statements holding one of these texts fail with "query failed: merge refused".
  std::vector<std::string> failing_statements;
  // Drops fail with "query failed: drop refused".
  bool failing_drops = false;
  // Runs after every statement that succeeds.
  std::function<void(std::string_view sql)> after_statement;
  // Runs at the start of every load, before the file is read.
  std::function<void(std::string_view table)> before_load;
  // Runs while each call is in the warehouse, once it is recorded. A call told to fail then fails
  // with its own error, as one the warehouse answered with as the stop came; any other call whose
  // bound has passed by then is given up on as a real client gives it up (abandoned_error).
  std::function<void(const Call& call)> during_call;
  mutable std::vector<Call> calls;

  ConnectionResult<void> execute_sql(std::string_view sql, const base::Bound& when) const override {
    calls.push_back({"sql", "", "", "", {}, std::string(sql)});
    if (during_call) during_call(calls.back());
    for (const std::string& text : failing_statements) {
      if (sql.find(text) != std::string_view::npos) {
        return base::Err{ConnectionError::query("merge refused")};
      }
    }
    if (when.passed()) return base::Err{abandoned_error(when)};
    if (after_statement) after_statement(sql);
    return {};
  }

  ConnectionResult<void> drop_table(std::string_view dataset, std::string_view table,
                                    const base::Bound& when) const override {
    calls.push_back({"drop", std::string(dataset), std::string(table), "", {}, ""});
    if (during_call) during_call(calls.back());
    if (failing_drops) return base::Err{ConnectionError::query("drop refused")};
    if (when.passed()) return base::Err{abandoned_error(when)};
    return {};
  }

  ConnectionResult<void> load_jsonl(std::string_view dataset, std::string_view table,
                                    const std::filesystem::path& path,
                                    const base::Bound& when) const override {
    if (before_load) before_load(table);
    Call call{"load", std::string(dataset), std::string(table), path.string(), {}, ""};
    std::string text = read_file(path);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      call.lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    calls.push_back(std::move(call));
    if (during_call) during_call(calls.back());
    for (const std::string& refused : failing_loads) {
      if (table == refused || table.starts_with(refused + "_")) {
        return base::Err{ConnectionError::query("load refused")};
      }
    }
    if (when.passed()) return base::Err{abandoned_error(when)};
    return {};
  }
};

}  // namespace vrel::testing
