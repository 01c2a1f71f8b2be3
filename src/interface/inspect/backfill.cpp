#include "interface/inspect/backfill.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/bound.h"
#include "base/log.h"
#include "runtime/compile/load.h"
#include "runtime/compile/output.h"
#include "runtime/kind/connection/bigquery/sql/quote.h"
#include "runtime/kind/connection/connect.h"

namespace vrel::interface::inspect {
namespace {

namespace rt = runtime;
namespace sql = rt::kind::connection::bigquery::sql;

constexpr std::string_view kLogTarget = "vrel_core::interface::inspect";

// Execution ids are made by this library as UUIDs; anything else was written by someone else.
bool is_execution_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// A target that cannot be read is said, as its other readers fail with it; the backfill still
// never fails the listing.
void warn_unreadable_target(const std::string& error) {
  base::log_warn(kLogTarget, "backfill: failed to read the compiled target", {{"error", error}});
}

}  // namespace

std::optional<BqConnInfo> resolve_bq_connection(const std::filesystem::path& target_dir,
                                                std::string_view asset_name,
                                                const rt::duration::Duration& default_timeout,
                                                std::stop_token stop) {
  const std::string selector(asset_name);
  auto loaded = rt::compile::load_compiled_assets(target_dir, std::span(&selector, 1), {}, stop);
  if (!loaded.ok()) {
    // A name the graph does not hold (or that is no selector) is an asset the target lacks; a
    // read that the stop cut is the caller's, which drops what this gives. Any other failure is
    // said, whenever the stop came.
    if (loaded.error().get_if<rt::compile::Selection>() == nullptr && !loaded.error().by_stop()) {
      warn_unreadable_target(loaded.error().to_string());
    }
    return std::nullopt;
  }
  if (loaded->empty()) return std::nullopt;
  auto asset = rt::compile::read_compiled_asset(loaded->front().second);
  if (!asset.ok()) {
    warn_unreadable_target(
        fmt::format("failed to parse compiled asset: {}", asset.error().to_string()));
    return std::nullopt;
  }
  if (!asset->connection) return std::nullopt;
  const auto* bigquery =
      std::get_if<rt::kind::ResolvedConnection::BigQuery>(&asset->connection->value);
  if (bigquery == nullptr) return std::nullopt;
  auto connection = rt::kind::connection::connect(*asset->connection, default_timeout);
  if (!connection.ok()) return std::nullopt;
  return BqConnInfo{bigquery->project, bigquery->location, std::move(*connection)};
}

std::string jobs_query(std::string_view project, const std::optional<std::string>& location,
                       std::string_view execution_id) {
  return fmt::format(
      "SELECT job_id, statement_type FROM {}.{}.INFORMATION_SCHEMA.JOBS_BY_PROJECT, "
      "UNNEST(labels) AS l WHERE l.key = 'vrel_execution_id' AND l.value = {}",
      sql::quote_identifier(project), sql::quote_identifier("region-" + location.value_or("us")),
      sql::quote_literal(execution_id));
}

std::vector<rt::inspect::SyncJob> jobs_from_rows(const std::vector<nlohmann::json>& rows) {
  std::vector<rt::inspect::SyncJob> jobs;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    rt::inspect::SyncJob job;
    for (const auto& [column, value] : row.items()) {
      if (column == "job_id") {
        if (value.is_string()) job.job_id = value.get<std::string>();
      } else if (column == "statement_type") {
        if (value.is_string()) job.statement_type = value.get<std::string>();
      } else {
        job.details[column] = value;
      }
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void backfill_with(const BqConnInfo& bigquery, const rt::inspect::InspectionStore& store,
                   std::vector<rt::inspect::SyncInspection>& records, std::stop_token stop) {
  const base::Bound bound{std::move(stop)};
  for (rt::inspect::SyncInspection& record : records) {
    // The caller gave up: no record is asked about or rewritten past this point.
    if (bound.passed()) return;
    if (!record.jobs.empty()) continue;
    if (!is_execution_id(record.execution_id)) {
      base::log_warn(kLogTarget, "backfill: skipped an inspection whose execution id is invalid",
                     {base::found_field("execution_id", record.execution_id)});
      continue;
    }
    auto rows = bigquery.connection->query_rows(
        jobs_query(bigquery.project, bigquery.location, record.execution_id), bound);
    if (!rows.ok()) {
      // Cut by the stop: nothing more is asked. A query that failed otherwise is said, whenever
      // the stop came, and the next record is not asked about.
      if (rows.error().by_stop) return;
      base::log_warn(kLogTarget, "backfill: failed to fetch destination jobs",
                     {base::found_field("execution_id", record.execution_id),
                      {"error", "connection error: " + rows.error().to_string()}});
      continue;
    }
    std::vector<rt::inspect::SyncJob> jobs = jobs_from_rows(*rows);
    if (jobs.empty()) continue;
    record.jobs = std::move(jobs);
    auto written = store.write(record);
    if (!written.ok()) {
      base::log_warn(kLogTarget, "backfill: failed to write inspection",
                     {{"error", written.error().to_string()}});
    }
  }
}

void backfill_jobs(const rt::duration::Duration& default_timeout,
                   const rt::inspect::InspectionStore& store,
                   std::vector<rt::inspect::SyncInspection>& records,
                   const std::filesystem::path& target_dir, std::string_view asset_name,
                   std::stop_token stop) {
  if (std::none_of(records.begin(), records.end(),
                   [](const rt::inspect::SyncInspection& r) { return r.jobs.empty(); })) {
    return;
  }
  std::optional<BqConnInfo> bigquery =
      resolve_bq_connection(target_dir, asset_name, default_timeout, stop);
  if (!bigquery) return;
  backfill_with(*bigquery, store, records, std::move(stop));
}

}  // namespace vrel::interface::inspect
