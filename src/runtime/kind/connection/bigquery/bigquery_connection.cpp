#include "runtime/kind/connection/bigquery/bigquery_connection.h"

#include "runtime/kind/connection/network_unavailable.h"

namespace vrel::runtime::kind::connection::bigquery {

using base::Err;

namespace {
ConnectionError unavailable() { return network_client_unavailable("BigQuery"); }
}  // namespace

ConnectionResult<nlohmann::json> BigQueryConnection::query_scalar(std::string_view,
                                                                  const StopWhen&) const {
  return Err{unavailable()};
}

ConnectionResult<std::string> BigQueryConnection::freshness_sql(
    std::string_view, std::optional<std::string_view>) const {
  return Err{unavailable()};
}

ConnectionResult<void> BigQueryConnection::execute_sql(std::string_view, const StopWhen&) const {
  return Err{unavailable()};
}

ConnectionResult<void> BigQueryConnection::load_jsonl(std::string_view, std::string_view,
                                                      const std::filesystem::path&,
                                                      const StopWhen&) const {
  return Err{unavailable()};
}

ConnectionResult<std::vector<nlohmann::json>> BigQueryConnection::query_rows(
    std::string_view, const StopWhen&) const {
  return Err{unavailable()};
}

}  // namespace vrel::runtime::kind::connection::bigquery
