/*
 * Takes BigQuery row counts of an asset's table before and after a sync and writes them as one
 * SyncInspection record. connect_for_inspection makes a handle only for BigQuery assets. The two
 * count functions take that handle by pointer, so a null handle skips both counts.
 * write_inspection adds a comparison only when both counts are known. Each failure is logged as a
 * warning and becomes an empty value, never an error.
 */
#include "runtime/sync/inspection.h"

#include <utility>
#include <variant>

#include "base/log.h"
#include "runtime/inspect/bigquery/object_inspection.h"
#include "runtime/inspect/inspection_store.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/sync/log_target.h"

namespace vrel::runtime::sync {
namespace {

// The count, or none when the object does not exist or the count failed (a warning then).
std::optional<nlohmann::json> count_rows(const BqInspectConn& handle, std::string_view table) {
  auto counted = inspect::bigquery::fetch_row_count_value(*handle.connection, handle.project,
                                                          handle.dataset, table);
  // Only a failed fetch warns here; whatever a successful fetch holds is returned as it is.
  if (!counted.ok()) {
    base::log_warn(kLogTarget, "inspection: failed to fetch row count",
                   {{"error", counted.error().to_string()}});
    return std::nullopt;
  }
  return std::move(counted).value();
}

}  // namespace

std::string inspection_table_name(const compile::CompiledAsset& asset) {
  return asset.spec.model_name ? *asset.spec.model_name : asset.name();
}

std::optional<BqInspectConn> connect_for_inspection(const compile::CompiledAsset& asset,
                                                    const duration::Duration& default_timeout) {
  // A missing connection or one that is not BigQuery gives none without a warning; only a failed
  // connect warns.
  if (!asset.connection) return std::nullopt;
  const auto* bigquery = std::get_if<kind::ResolvedConnection::BigQuery>(&asset.connection->value);
  if (bigquery == nullptr) return std::nullopt;
  auto made = kind::connection::connect(*asset.connection, default_timeout);
  if (!made.ok()) {
    base::log_warn(kLogTarget, "inspection: failed to connect",
                   {{"error", made.error().to_string()}});
    return std::nullopt;
  }
  // Project, dataset and location come from the resolved config, and the handle takes ownership of
  // the new connection.
  return BqInspectConn{bigquery->project, bigquery->dataset, bigquery->location, std::move(*made)};
}

RowCountBefore fetch_row_count_before(BqInspectConn* handle, std::string_view table) {
  if (handle == nullptr) return {};
  RowCountBefore before;
  before.count = count_rows(*handle, table);
  if (!before.count) return before;
  // The kind only names the comparison; not knowing it is no reason to warn.
  auto kind = inspect::bigquery::resolve_object_type(*handle->connection, handle->project,
                                                     handle->dataset, table);
  // All three must hold: the lookup succeeded, it found a type, and that type is not empty;
  // anything else leaves object_type none and gives no warning.
  if (kind.ok() && *kind && !(*kind)->empty())
    before.object_type = inspect::bigquery::normalize_object_type(**kind);
  return before;
}

std::optional<nlohmann::json> fetch_row_count_after(BqInspectConn* handle, std::string_view table) {
  if (handle == nullptr) return std::nullopt;
  return count_rows(*handle, table);
}

void write_inspection(const std::optional<std::filesystem::path>& inspection_dir,
                      std::string_view asset_name, std::string_view execution_id,
                      std::string_view finished_at, const std::optional<std::string>& object_type,
                      std::string_view table, const std::optional<nlohmann::json>& before,
                      const std::optional<nlohmann::json>& after) {
  if (!inspection_dir) return;
  inspect::SyncInspection record;
  record.execution_id = std::string(execution_id);
  record.asset_name = std::string(asset_name);
  record.finished_at = std::string(finished_at);
  // When only one count is known, the record is still written, with no comparisons.
  if (before && after) {
    // For example, an object_type of "table" names the comparison "table row count".
    record.comparisons.push_back(
        {object_type ? *object_type + " row count" : std::string("row count"), std::string(table),
         *before, *after});
  }
  // Records go into an inspections subdirectory of the given directory; a failed write only warns,
  // so the sync result stands.
  auto written = inspect::InspectionStore(*inspection_dir / "inspections").write(record);
  if (!written.ok()) {
    base::log_warn(kLogTarget, "inspection: failed to write inspection file",
                   {{"error", written.error().to_string()}});
  }
}

}  // namespace vrel::runtime::sync
