// A warehouse client with canned answers per query text (scalars and rows), for the tests of
// evaluation and of the inspection queries. Records every query it is asked; single-threaded use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/kind/connection/connection.h"

namespace vrel::testing {

using runtime::kind::connection::ConnectionError;
using runtime::kind::connection::ConnectionResult;
using runtime::kind::connection::SqlDialect;

// Tests that need time or stop behaviour install an Answer directly in answers and read the bound
// it is given.
class FakeConnection : public runtime::kind::connection::Connection {
 public:
  using Answer = std::function<ConnectionResult<nlohmann::json>(const base::Bound&)>;
  using RowsAnswer = std::function<ConnectionResult<std::vector<nlohmann::json>>()>;

  SqlDialect dialect = SqlDialect::kDuckDb;
  // The transparent std::less<> lets lookups take a string_view without building a std::string. A
  // missing key yields a "no canned answer" query error.
  std::map<std::string, Answer, std::less<>> answers;
  std::map<std::string, RowsAnswer, std::less<>> row_answers;
  // When set, freshness_sql fails with this error instead of building its text.
  std::optional<ConnectionError> freshness_error;
  // Mutable so the const query methods can record each SQL text in call order, including texts
  // that have no answer.
  mutable std::vector<std::string> queries;

  void answer(std::string sql, nlohmann::json value) {
    // Captures a copy of the value and ignores the bound, so a canned answer never times out or
    // stops.
    answers[std::move(sql)] = [value](const base::Bound&) -> ConnectionResult<nlohmann::json> {
      return value;
    };
  }

  void fail(std::string sql, ConnectionError error) {
    answers[std::move(sql)] = [error](const base::Bound&) -> ConnectionResult<nlohmann::json> {
      return base::Err{error};
    };
  }
  void answer_rows(std::string sql, std::vector<nlohmann::json> rows) {
    row_answers[std::move(sql)] = [rows]() -> ConnectionResult<std::vector<nlohmann::json>> {
      return rows;
    };
  }

  ConnectionResult<nlohmann::json> query_scalar(std::string_view sql,
                                                const base::Bound& when) const override {
    queries.emplace_back(sql);
    auto it = answers.find(sql);
    if (it == answers.end()) return base::Err{ConnectionError::query("no canned answer")};
    return it->second(when);
  }
  // Ignores the bound; row answers take no argument.
  ConnectionResult<std::vector<nlohmann::json>> query_rows(std::string_view sql,
                                                           const base::Bound&) const override {
    queries.emplace_back(sql);
    auto it = row_answers.find(sql);
    if (it == row_answers.end()) return base::Err{ConnectionError::query("no canned answer")};
    return it->second();
  }
  ConnectionResult<std::string> freshness_sql(
      std::string_view table, std::optional<std::string_view> column) const override {
    if (freshness_error) return base::Err{*freshness_error};
    // Builds "FRESH <table>.<column>", with "-" when there is no column; tests key their answers
    // on this text.
    return "FRESH " + std::string(table) + "." + std::string(column.value_or("-"));
  }
  SqlDialect sql_dialect() const override { return dialect; }
  // Execution and loading are not used by these tests and always fail.
  ConnectionResult<void> execute_sql(std::string_view, const base::Bound&) const override {
    return base::Err{ConnectionError::query("unused")};
  }
  // Reports no concurrency limit.
  std::optional<std::size_t> max_concurrency() const override { return std::nullopt; }
  ConnectionResult<void> load_jsonl(std::string_view, std::string_view,
                                    const std::filesystem::path&,
                                    const base::Bound&) const override {
    return base::Err{ConnectionError::query("unused")};
  }
};

}  // namespace vrel::testing
