// The query side of the BigQuery client: the body of a `queries` request, the readers of its
// reply (scalar, rows, statement), the wait for a query job that has not completed, and the
// freshness SQL. Pure functions apart from the wait, which blocks on its exchanges; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/duration/duration.h"
#include "runtime/kind/connection/bigquery/rest.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::kind::connection::bigquery {

struct BigQueryConfig;

// The timeout in whole milliseconds; none without a timeout or when it exceeds 4,294,967,295.
std::optional<std::uint32_t> timeout_ms(const std::optional<duration::Duration>& timeout);

// The JSON body, indented by two spaces: query, useLegacySql (false), defaultDataset
// {projectId, datasetId} (never the execution project) and timeoutMs when there is one.
std::string build_query_request(const BigQueryConfig& config, std::string_view sql);

// Readers of a reply value. Shape faults are Http with the reader's text alone (no place).
// The first value of the first row; Query "query returned no rows" without one.
ConnectionResult<nlohmann::json> extract_scalar_from_query_response(const nlohmann::json& reply);
// One object per row, keyed by column name (byte-sorted keys); a later column of the same name
// wins, and a row with fewer cells than columns (or the reverse) stops at the shorter.
ConnectionResult<std::vector<nlohmann::json>> extract_rows_from_query_response(
    const nlohmann::json& reply);
// Query "execute_sql error: {first message}" when the reply lists errors.
ConnectionResult<void> check_dml_response(const nlohmann::json& reply);

// A reply with `jobComplete: false` is followed by getQueryResults requests (in the job's
// location; `project` when the job reference names no project) until one completes, with a
// short back-off between them. Other replies come back unchanged.
ConnectionResult<nlohmann::json> finish_query(const RestCall& call, nlohmann::json reply,
                                              std::string_view project);

// "SELECT MAX(`{column}`) FROM `{table}`", or without a column the partitions' last
// modification of the table named after the first '.' in the dataset before it.
std::string bigquery_freshness_sql(std::string_view table, std::optional<std::string_view> column);

}  // namespace vrel::runtime::kind::connection::bigquery
