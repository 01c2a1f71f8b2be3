// The inspection steps of the sync workflow: a BigQuery row count before and after the stages
// and the inspection record that compares them. None of them ever fails the workflow; failures
// are warnings. Blocking; everything is owned by the calling workflow run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection.h"

namespace vrel::runtime::sync {

// The BigQuery handle a run keeps from before its stages until after them.
struct BqInspectConn {
  std::string project;
  std::string dataset;
  std::optional<std::string> location;
  std::unique_ptr<kind::connection::Connection> connection;
};

struct RowCountBefore {
  std::optional<nlohmann::json> count;
  // "table", "view", ... when the count was taken and the type could be read.
  std::optional<std::string> object_type;
};

// The asset's `modelName` when set, else its name.
std::string inspection_table_name(const compile::CompiledAsset& asset);

// A handle for a BigQuery asset (none, with a warning, when it cannot connect); none without a
// word for any other asset.
std::optional<BqInspectConn> connect_for_inspection(const compile::CompiledAsset& asset,
                                                    const duration::Duration& default_timeout);

// Both none without a handle. A failed count is a warning; an object that BigQuery reports
// without a kind gives no count and no warning. The kind is asked only once a count is known.
RowCountBefore fetch_row_count_before(BqInspectConn* handle, std::string_view table);
std::optional<nlohmann::json> fetch_row_count_after(BqInspectConn* handle, std::string_view table);

// Nothing without a directory; otherwise one record below `<inspection_dir>/inspections`, with
// one comparison when both counts are known ("<kind> row count", or "row count" without a kind).
void write_inspection(const std::optional<std::filesystem::path>& inspection_dir,
                      std::string_view asset_name, std::string_view execution_id,
                      std::string_view finished_at, const std::optional<std::string>& object_type,
                      std::string_view table, const std::optional<nlohmann::json>& before,
                      const std::optional<nlohmann::json>& after);

}  // namespace vrel::runtime::sync
