/*
 * Builds the BigQuery queries request and reads its replies. Replies are read into small typed
 * shapes through base::json, each shape declaring only the members its reader needs, and
 * read_shape turns a read failure into an Http error. finish_query polls the job while jobComplete
 * is false; the extract functions and check_dml_response then read the final reply for run_query's
 * callers. bigquery_freshness_sql writes the SQL that finds a table's latest change.
 */
#include "runtime/kind/connection/bigquery/query.h"

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/json/write.h"
#include "runtime/kind/connection/bigquery/bigquery_connection.h"
#include "runtime/kind/connection/bigquery/sql/quote.h"
#include "runtime/kind/connection/poll_backoff.h"

namespace vrel::runtime::kind::connection::bigquery {

namespace json = base::json;
using base::Err;

namespace {

struct Field {
  std::string name;
};
struct Schema {
  std::vector<Field> fields;
};
// A cell's value is kept as raw JSON and passed on unconverted.
struct Cell {
  nlohmann::json v;
};
struct Row {
  std::vector<Cell> f;
};
struct RowsResponse {
  std::optional<Schema> schema;
  std::optional<std::vector<Row>> rows;
};
struct ScalarResponse {
  std::optional<std::vector<Row>> rows;
};
struct DmlError {
  std::string message;
};
struct DmlResponse {
  std::optional<std::vector<DmlError>> errors;
};

constexpr auto json_record(json::Tag<Field>) {
  return json::record<Field>("struct Field", json::field("name", &Field::name));
}
constexpr auto json_record(json::Tag<Schema>) {
  return json::record<Schema>("struct Schema", json::field("fields", &Schema::fields));
}
constexpr auto json_record(json::Tag<Cell>) {
  return json::record<Cell>("struct Cell", json::field("v", &Cell::v));
}
constexpr auto json_record(json::Tag<Row>) {
  return json::record<Row>("struct Row", json::field("f", &Row::f));
}
constexpr auto json_record(json::Tag<RowsResponse>) {
  return json::record<RowsResponse>("struct QueryResponse",
                                    json::field("schema", &RowsResponse::schema),
                                    json::field("rows", &RowsResponse::rows));
}
constexpr auto json_record(json::Tag<ScalarResponse>) {
  return json::record<ScalarResponse>("struct QueryResponse",
                                      json::field("rows", &ScalarResponse::rows));
}
constexpr auto json_record(json::Tag<DmlError>) {
  return json::record<DmlError>("struct DmlError", json::field("message", &DmlError::message));
}
// An empty array counts as a reply without errors, so the field has a default.
constexpr auto json_record(json::Tag<DmlResponse>) {
  return json::record<DmlResponse>("struct DmlResponse",
                                   json::defaulted("errors", &DmlResponse::errors));
}

template <class Shape>
ConnectionResult<Shape> read_shape(const nlohmann::json& reply) {
  auto shape = json::read_value<Shape>(reply);
  // Every shape mismatch in a reply is reported as Http, carrying the reader's description of the
  // place.
  if (!shape.ok()) return Err{ConnectionError::http(shape.error().to_string())};
  return std::move(shape).value();
}

bool job_incomplete(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto found = reply.find("jobComplete");
  // Only an explicit false means incomplete; an absent or non-boolean jobComplete counts as
  // complete and ends the polling.
  return found != reply.end() && found->is_boolean() && !found->get<bool>();
}

}  // namespace

std::optional<std::uint32_t> timeout_ms(const std::optional<duration::Duration>& timeout) {
  if (!timeout) return std::nullopt;
  // Computed in 128 bits because secs() times 1000 can exceed 64 bits. For 30.5 s: 30 * 1000 +
  // 500000000 / 1000000 = 30500; any part below a millisecond is dropped.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(timeout->secs()) * 1000 + timeout->subsec_nanos() / 1'000'000;
  // A timeout above UINT32_MAX milliseconds (about 49.7 days) gives no timeoutMs, so the request
  // is sent without one.
  if (ms > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

std::string build_query_request(const BigQueryConfig& config, std::string_view sql) {
  // ordered_json keeps the members in insertion order in the request text.
  nlohmann::ordered_json body;
  body["query"] = std::string(sql);
  body["useLegacySql"] = false;
  // The default dataset lets the SQL name tables without a project and dataset.
  body["defaultDataset"] = {{"projectId", config.project}, {"datasetId", config.dataset}};
  if (auto ms = timeout_ms(config.timeout)) body["timeoutMs"] = *ms;
  return json::dump_state(body);
}

ConnectionResult<nlohmann::json> extract_scalar_from_query_response(const nlohmann::json& reply) {
  ScalarResponse shape = VREL_TRY(read_shape<ScalarResponse>(reply));
  // An empty result, or a first row with no cells, is an error rather than a null value.
  if (!shape.rows || shape.rows->empty() || shape.rows->front().f.empty()) {
    return Err{ConnectionError::query("query returned no rows")};
  }
  return std::move(shape.rows->front().f.front().v);
}

ConnectionResult<std::vector<nlohmann::json>> extract_rows_from_query_response(
    const nlohmann::json& reply) {
  RowsResponse shape = VREL_TRY(read_shape<RowsResponse>(reply));
  std::vector<std::string> names;
  if (shape.schema) {
    for (Field& field : shape.schema->fields) names.push_back(std::move(field.name));
  }
  std::vector<nlohmann::json> rows;
  // A reply without a rows member gives an empty list, not an error.
  if (!shape.rows) return rows;
  rows.reserve(shape.rows->size());
  for (Row& row : *shape.rows) {
    nlohmann::json object = nlohmann::json::object();
    // Cells pair with schema names by position and stop at the shorter list: with fields [a, b]
    // and cells [1, 2, 3] the row is {a: 1, b: 2}. Without a schema each row becomes an empty
    // object, and a repeated name keeps the later cell.
    for (std::size_t i = 0; i < names.size() && i < row.f.size(); ++i) {
      object[names[i]] = std::move(row.f[i].v);
    }
    rows.push_back(std::move(object));
  }
  return rows;
}

ConnectionResult<void> check_dml_response(const nlohmann::json& reply) {
  DmlResponse shape = VREL_TRY(read_shape<DmlResponse>(reply));
  // Only the first error's message is reported.
  if (shape.errors && !shape.errors->empty()) {
    return Err{ConnectionError::query(
        fmt::format("execute_sql error: {}", shape.errors->front().message))};
  }
  return {};
}

ConnectionResult<nlohmann::json> finish_query(const RestCall& call, nlohmann::json reply,
                                              std::string_view project) {
  PollBackoff backoff;
  while (job_incomplete(reply)) {
    auto job = job_reference(reply);
    if (!job) {
      return Err{ConnectionError::query("query did not complete and its reply names no job")};
    }
    // Polls use the caller's RestCall, so they share the first request's token and bound; a wait
    // cut short by the bound ends the query as abandoned.
    if (!backoff.wait(call.when())) return Err{abandoned_error(call.when())};
    // Each poll reply replaces the previous one, and the last, complete reply is what the callers
    // read.
    reply =
        VREL_TRY(call.send_for_json(base::http::Request::get(job_url(*job, project, "queries"))));
  }
  return reply;
}

std::string bigquery_freshness_sql(std::string_view table, std::optional<std::string_view> column) {
  if (column) {
    // With a column, freshness is the largest value of that column in the table.
    return fmt::format("SELECT MAX({}) FROM {}", sql::quote_identifier(*column),
                       sql::quote_identifier(table));
  }
  std::string_view dataset;
  std::string_view name = table;
  // Splits at the first dot: "ds.events" gives dataset "ds" and table "events", and "a.b.c" gives
  // "a" and "b.c".
  if (const std::size_t dot = table.find('.'); dot != std::string_view::npos) {
    dataset = table.substr(0, dot);
    name = table.substr(dot + 1);
  }
  // Without a column, the newest partition modification time stands for the table's freshness; the
  // name goes in as a literal because it is compared with table_name.
  return fmt::format(
      "SELECT MAX(last_modified_time) FROM {}.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = {}",
      sql::quote_identifier(dataset), sql::quote_literal(name));
}

}  // namespace vrel::runtime::kind::connection::bigquery
