// The job backfill: inspection records that list no jobs get the BigQuery jobs that carry their
// execution id as the label `vrel_execution_id`, looked up in the job history of the asset's
// project and region, and are rewritten. Nothing here fails its caller: problems are warnings.
// Blocks on the target's lock and one query per record, each until the caller's stop; the
// connection belongs to the call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/duration/duration.h"
#include "runtime/inspect/inspection_store.h"
#include "runtime/inspect/sync_inspection.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::interface::inspect {

// The BigQuery connection of an asset, with what the job query needs of it.
struct BqConnInfo {
  std::string project;
  std::optional<std::string> location;
  std::unique_ptr<runtime::kind::connection::Connection> connection;
};

// The compiled asset's BigQuery connection, opened; none, without a word, when the target does
// not hold the asset, it is not on BigQuery or it cannot connect. A target that cannot be read
// (its lock file, its graph or the asset's document) gives none with a warning that says why, as
// its other readers fail; a compile that writes the target is waited for until `stop`, which
// gives none without a word.
std::optional<BqConnInfo> resolve_bq_connection(const std::filesystem::path& target_dir,
                                                std::string_view asset_name,
                                                const runtime::duration::Duration& default_timeout,
                                                std::stop_token stop = {});

// The job-history query of one execution; the region is "us" when no location is set.
std::string jobs_query(std::string_view project, const std::optional<std::string>& location,
                       std::string_view execution_id);

// One job per row that is an object: `job_id` and `statement_type` when they are texts, the
// row's other columns as details.
std::vector<runtime::inspect::SyncJob> jobs_from_rows(const std::vector<nlohmann::json>& rows);

// For each record without jobs, in order: its jobs, then the record rewritten through `store`.
// A record whose execution id is not made of lower-case hexadecimal digits and '-' is skipped
// with a warning, since the id comes from a file and goes into SQL. `records` keeps the jobs
// found even when a rewrite fails. A stop ends the query under way and asks no more.
void backfill_with(const BqConnInfo& bigquery, const runtime::inspect::InspectionStore& store,
                   std::vector<runtime::inspect::SyncInspection>& records,
                   std::stop_token stop = {});

// backfill_with over the asset's connection from the compiled target; opens no connection when
// every record already has jobs.
void backfill_jobs(const runtime::duration::Duration& default_timeout,
                   const runtime::inspect::InspectionStore& store,
                   std::vector<runtime::inspect::SyncInspection>& records,
                   const std::filesystem::path& target_dir, std::string_view asset_name,
                   std::stop_token stop = {});

}  // namespace vrel::interface::inspect
