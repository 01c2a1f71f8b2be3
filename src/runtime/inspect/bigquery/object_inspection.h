// The BigQuery object inspection queries of the sync workflow: the kind of object a table name
// denotes (INFORMATION_SCHEMA), its row count, and the kind names of inspection records. They
// run through the given Connection's query_scalar and block as it does; stateless, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/inspect/inspect_error.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::inspect::bigquery {

using kind::connection::Connection;

// The `table_type` BigQuery gives for the table (a non-text value as its compact JSON), or none
// when the query yields NULL. A table that does not exist yields no row, which the BigQuery
// client reports as a failure ("query failed: query returned no rows").
base::Result<std::optional<std::string>, InspectError> resolve_object_type(
    const Connection& connection, std::string_view project, std::string_view dataset,
    std::string_view table, const base::Bound& when = {});

// The row count as a JSON number, or none when resolve_object_type gives none (no count is run
// then). A count given as a text must be an unsigned 64-bit decimal ("+" allowed).
base::Result<std::optional<nlohmann::json>, InspectError> fetch_row_count_value(
    const Connection& connection, std::string_view project, std::string_view dataset,
    std::string_view table, const base::Bound& when = {});

// "BASE TABLE" -> "table", "VIEW" -> "view", "MATERIALIZED VIEW" -> "materialized view",
// "EXTERNAL" -> "external table", "SNAPSHOT" -> "snapshot"; any other text unchanged.
std::string normalize_object_type(std::string_view kind);

}  // namespace vrel::runtime::inspect::bigquery
