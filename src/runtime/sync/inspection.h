// The inspection steps of the sync workflow: a BigQuery row count before and after the stages
// and the inspection record that compares them. None of them ever fails the workflow; failures
// are warnings. Blocking; everything is owned by the calling workflow run.
//
// The row counts and records are not built yet: for a BigQuery asset, or when an inspection
// directory is given, each step says so in a warning and gives nothing.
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

// A handle for a BigQuery asset; none for any other asset.
std::optional<BqInspectConn> connect_for_inspection(const compile::CompiledAsset& asset,
                                                    const duration::Duration& default_timeout);

// Both none without a handle.
RowCountBefore fetch_row_count_before(BqInspectConn* handle, std::string_view table);
std::optional<nlohmann::json> fetch_row_count_after(BqInspectConn* handle, std::string_view table);

// Nothing without a directory; otherwise one record below `<inspection_dir>/inspections`.
void write_inspection(const std::optional<std::filesystem::path>& inspection_dir,
                      std::string_view asset_name, std::string_view execution_id,
                      std::string_view finished_at, const std::optional<std::string>& object_type,
                      std::string_view table, const std::optional<nlohmann::json>& before,
                      const std::optional<nlohmann::json>& after);

}  // namespace vrel::runtime::sync
