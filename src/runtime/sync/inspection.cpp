#include "runtime/sync/inspection.h"

#include <variant>

#include "base/log.h"

namespace vrel::runtime::sync {
namespace {

constexpr std::string_view kLogTarget = "vrel_core::runtime::sync";
constexpr std::string_view kNotAvailable = "sync inspections are not available in this build";

}  // namespace

std::string inspection_table_name(const compile::CompiledAsset& asset) {
  return asset.spec.model_name ? *asset.spec.model_name : asset.name();
}

std::optional<BqInspectConn> connect_for_inspection(const compile::CompiledAsset& asset,
                                                    const duration::Duration&) {
  if (asset.connection &&
      std::holds_alternative<kind::ResolvedConnection::BigQuery>(asset.connection->value)) {
    base::log_warn(kLogTarget, "inspection: row counts skipped",
                   {{"asset", asset.name()}, {"error", std::string(kNotAvailable)}});
  }
  return std::nullopt;
}

RowCountBefore fetch_row_count_before(BqInspectConn*, std::string_view) { return {}; }

std::optional<nlohmann::json> fetch_row_count_after(BqInspectConn*, std::string_view) {
  return std::nullopt;
}

void write_inspection(const std::optional<std::filesystem::path>& inspection_dir,
                      std::string_view asset_name, std::string_view, std::string_view,
                      const std::optional<std::string>&, std::string_view,
                      const std::optional<nlohmann::json>&, const std::optional<nlohmann::json>&) {
  if (!inspection_dir) return;
  base::log_warn(kLogTarget, "inspection: failed to write inspection file",
                 {{"asset", std::string(asset_name)}, {"error", std::string(kNotAvailable)}});
}

}  // namespace vrel::runtime::sync
