/*
 * Implements the BigQuery Connection operations on top of the REST helpers. Each query-style
 * operation goes through run_query, which gets a fresh token, posts the SQL to the job project's
 * queries endpoint and waits through finish_query; query_scalar, execute_sql and query_rows differ
 * only in how they read the final reply. load_jsonl follows the same token-then-request pattern
 * with a multipart upload, a check of the first reply and finish_load.
 */
#include "runtime/kind/connection/bigquery/bigquery_connection.h"

#include <fmt/format.h>

#include "base/http/request.h"
#include "runtime/kind/connection/bigquery/access_token.h"
#include "runtime/kind/connection/bigquery/load_job.h"
#include "runtime/kind/connection/bigquery/query.h"
#include "runtime/kind/connection/bigquery/rest.h"
#include "runtime/kind/connection/bigquery/sql/quote.h"

namespace vrel::runtime::kind::connection::bigquery {

namespace http = base::http;

const std::string& BigQueryConnection::job_project() const {
  // Without an execution project, jobs run in the project that holds the dataset.
  return config_.execution_project ? *config_.execution_project : config_.project;
}

ConnectionResult<nlohmann::json> BigQueryConnection::run_query(std::string_view sql,
                                                               const base::Bound& when) const {
  // The RestCall keeps the token and the bound, so the polling in finish_query reuses them instead
  // of asking for another token.
  RestCall call(VREL_TRY(access_token(config_, identity_env_, when)), when);
  http::Request request = http::Request::post(project_url(job_project()) + "/queries");
  // build_query_request sets the default dataset from config_.project even when the job runs in
  // the execution project, so unqualified table names resolve in the configured project.
  request.json_body(build_query_request(config_, sql));
  nlohmann::json reply = VREL_TRY(call.send_for_json(std::move(request)));
  return finish_query(call, std::move(reply), job_project());
}

ConnectionResult<nlohmann::json> BigQueryConnection::query_scalar(std::string_view sql,
                                                                  const base::Bound& when) const {
  // query_scalar, execute_sql and query_rows share this path; only the reading of the final reply
  // differs.
  nlohmann::json reply = VREL_TRY(run_query(sql, when));
  return extract_scalar_from_query_response(reply);
}

ConnectionResult<std::string> BigQueryConnection::freshness_sql(
    std::string_view table, std::optional<std::string_view> column) const {
  return bigquery_freshness_sql(table, column);
}

ConnectionResult<void> BigQueryConnection::execute_sql(std::string_view sql,
                                                       const base::Bound& when) const {
  nlohmann::json reply = VREL_TRY(run_query(sql, when));
  return check_dml_response(reply);
}

ConnectionResult<void> BigQueryConnection::drop_table(std::string_view dataset,
                                                      std::string_view table,
                                                      const base::Bound& when) const {
  // Dataset and table are joined with a dot before quoting, so they are quoted as one path rather
  // than as two identifiers.
  return execute_sql(fmt::format("DROP TABLE IF EXISTS {}",
                                 sql::quote_identifier(fmt::format("{}.{}", dataset, table))),
                     when);
}

ConnectionResult<std::vector<nlohmann::json>> BigQueryConnection::query_rows(
    std::string_view sql, const base::Bound& when) const {
  nlohmann::json reply = VREL_TRY(run_query(sql, when));
  return extract_rows_from_query_response(reply);
}

ConnectionResult<void> BigQueryConnection::load_jsonl(std::string_view dataset,
                                                      std::string_view table,
                                                      const std::filesystem::path& path,
                                                      const base::Bound& when) const {
  RestCall call(VREL_TRY(access_token(config_, identity_env_, when)), when);
  // The whole file is held in memory, since the boundary must be checked against its bytes and the
  // body carries them.
  const std::string file = VREL_TRY(read_jsonl_file(path));
  // The destination table is in config_.project, while the job itself is posted to job_project().
  const std::string description = load_job_description(config_.project, dataset, table);
  // Without a clock in the bound, the system clock stamps the boundary.
  const base::Clock& clock = when.clock ? *when.clock : base::system_clock();
  const std::string boundary = multipart_boundary(clock, description, file);
  http::Request request =
      http::Request::post(project_url(job_project(), true) + "/jobs?uploadType=multipart");
  request.raw_body(multipart_body(boundary, description, file),
                   "multipart/related; boundary=" + boundary);
  const std::string reply = VREL_TRY(call.send(std::move(request)));
  // A first reply that already carries an errorResult fails here; finish_load then checks each
  // later reply the same way while it polls.
  VREL_TRY_VOID(check_load_reply(reply));
  return finish_load(call, reply, job_project());
}

}  // namespace vrel::runtime::kind::connection::bigquery
