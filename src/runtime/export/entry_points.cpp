#include "runtime/export/entry_points.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/compile/load.h"
#include "runtime/config/load_config.h"
#include "runtime/export/log_target.h"
#include "runtime/export/watermark.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/kind/resolved_connection.h"
#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::runtime::exporting {
namespace {

constexpr std::string_view kFileCountQuery =
    "SELECT COUNT(*) FROM sync_logs\n"
    "             WHERE rowid > ?1\n"
    "               AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL)";

// Where a configuration keeps what the export reads and writes.
struct StatePaths {
  std::filesystem::path db;
  std::filesystem::path logs;
  std::filesystem::path watermarks;
};

StatePaths state_paths(const config::VrelConfig& config) {
  return {config.vrel_dir / "logs.db", config.vrel_dir / "logs", config.vrel_dir / "watermarks"};
}

// Its statements wait for another process's write until `stop`.
ExportResultOr<log::LogStore> open_log_store(const StatePaths& paths, std::stop_token stop) {
  auto store = log::LogStore::open(paths.db, paths.logs, base::system_clock(), std::move(stop));
  if (!store.ok()) return base::Err{log_failure(store.error())};
  return std::move(store).value();
}

// The bucket of an "s3" or "gcs" back-end; none for every other configuration, silently, so an
// export without a usable bucket still runs and keeps the rows' local paths.
std::shared_ptr<storage::remote::RemoteObjectStore> optional_remote_store(
    const config::BackendConfig& backend) {
  auto store = storage::remote::create_remote_store(backend);
  if (!store.ok()) return nullptr;
  return std::move(store).value();
}

// The one named table, or none (all tables) without a name.
ExportResultOr<std::vector<ExportTable>> selected_tables(const std::optional<std::string>& name) {
  if (!name) return std::vector<ExportTable>{};
  return std::vector<ExportTable>{VREL_TRY(ExportTable::from_name(*name))};
}

ExportResultOr<std::int64_t> count_rows(log::Database& db, std::string_view sql,
                                        std::int64_t watermark) {
  auto fail = [](const log::SqliteError& e) { return log_failure(log::sqlite_error(e)); };
  auto query = db.prepare(sql);
  if (!query.ok()) return base::Err{fail(query.error())};
  if (auto bound = query->bind_int64(1, watermark); !bound.ok()) {
    return base::Err{fail(bound.error())};
  }
  auto row = query->step();
  if (!row.ok()) return base::Err{fail(row.error())};
  return *row ? query->column_int64(0) : std::int64_t{0};
}

}  // namespace

nlohmann::ordered_json to_json(const DryRunResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["table"] = result.table;
  out["count"] = result.count;
  if (result.file_count) out["file_count"] = *result.file_count;
  return out;
}

namespace {

void try_export_unguarded(const std::filesystem::path& resources_dir,
                          const std::filesystem::path& project_dir, const base::Clock& clock,
                          const base::Bound& when) {
  auto config = config::load_config(project_dir);
  if (!config.ok() || !config->export_config) return;
  const config::ExportConfig& settings = *config->export_config;
  const StatePaths paths = state_paths(*config);
  if (!should_export(paths.watermarks, settings.interval, clock)) return;

  // A store whose opening the stop cut is no failure, and the run never started.
  auto store = log::LogStore::open(paths.db, paths.logs, base::system_clock(), when.stop);
  if (!store.ok()) {
    if (store.error().by_stop()) return;
    base::log_warn(kLogTarget, "export: failed to open log store",
                   {{"e", store.error().to_string()}});
    return;
  }
  auto connection = resolve_export_connection(resources_dir, settings.connection);
  if (!connection.ok()) {
    base::log_warn(kLogTarget, "export: failed to resolve connection",
                   {{"e", connection.error().to_string()}});
    return;
  }
  auto remote = optional_remote_store(config->backend);

  const ExportContext context{**connection, *store, paths.watermarks, remote.get(), settings, when};
  bool stopped = false;
  for (const ExportResult& result : export_all(context, {})) {
    stopped = stopped || result.stopped;
    if (result.rows_exported < 0) continue;
    base::log_info(
        kLogTarget, "export complete",
        {base::found_field("table", result.table), {"rows", std::to_string(result.rows_exported)}});
  }
  // A run the caller's stop cut short is no export: the next call is due at once and sends what
  // this one did not merge. A run whose every table ran is one, whenever the stop came.
  if (stopped) return;
  if (auto marked = mark_exported(paths.watermarks, clock); !marked.ok()) {
    base::log_warn(kLogTarget, "export: failed to update marker",
                   {{"e", marked.error().to_string()}});
  }
}

// Logging may fail for want of memory too; then nothing more can be said.
void warn_failed(std::string_view what) noexcept {
  try {
    base::log_warn(kLogTarget, "export: failed", {{"e", std::string(what)}});
  } catch (...) {
  }
}

}  // namespace

void try_export(const std::filesystem::path& resources_dir,
                const std::filesystem::path& project_dir, const base::Clock& clock,
                const base::Bound& when) {
  // Its callers run it on the side of their own work: nothing of it may reach them, not even a
  // failure that throws (memory running out in a reader or a client).
  try {
    try_export_unguarded(resources_dir, project_dir, clock, when);
  } catch (const std::exception& error) {
    warn_failed(error.what());
  } catch (...) {
    warn_failed("unknown failure");
  }
}

ExportResultOr<std::vector<ExportResult>> export_for_config(
    const config::VrelConfig& config, const std::optional<std::string>& table,
    const std::filesystem::path& resources_dir, const base::Bound& when) {
  if (!config.export_config) {
    return base::Err{ExportError::io("export not configured in vrel.yaml")};
  }
  const std::vector<ExportTable> tables = VREL_TRY(selected_tables(table));

  const StatePaths paths = state_paths(config);
  log::LogStore store = VREL_TRY(open_log_store(paths, when.stop));
  auto connection =
      VREL_TRY(resolve_export_connection(resources_dir, config.export_config->connection));
  auto remote = optional_remote_store(config.backend);
  const ExportContext context{*connection,           store, paths.watermarks, remote.get(),
                              *config.export_config, when};
  return export_all(context, tables);
}

ExportResultOr<std::vector<DryRunResult>> dry_run_for_config(
    const config::VrelConfig& config, const std::optional<std::string>& table,
    std::stop_token stop) {
  const std::vector<ExportTable> tables = VREL_TRY(selected_tables(table));
  const StatePaths paths = state_paths(config);
  return dry_run_all(paths.db, paths.logs, paths.watermarks, tables, std::move(stop));
}

ExportResultOr<std::vector<DryRunResult>> dry_run_all(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& logs_dir,
                                                      const std::filesystem::path& watermark_dir,
                                                      std::span<const ExportTable> tables,
                                                      std::stop_token stop) {
  if (tables.empty()) tables = kAllTables;
  log::LogStore store =
      VREL_TRY(open_log_store({db_path, logs_dir, watermark_dir}, std::move(stop)));
  std::vector<DryRunResult> results;
  for (ExportTable table : tables) {
    const std::int64_t watermark = VREL_TRY(read_watermark(watermark_dir, table));
    DryRunResult result{std::string(table.name()), 0, std::nullopt};
    result.count = VREL_TRY(count_rows(
        store.connection(), fmt::format("SELECT COUNT(*) FROM {} WHERE rowid > ?1", table.name()),
        watermark));
    if (table.id() == ExportTable::Id::kSyncLogs) {
      result.file_count = VREL_TRY(count_rows(store.connection(), kFileCountQuery, watermark));
    }
    results.push_back(std::move(result));
  }
  return results;
}

ExportResultOr<std::unique_ptr<Connection>> resolve_export_connection(
    const std::filesystem::path& resources_dir, std::string_view name) {
  auto resources = compile::load_resources(resources_dir);
  if (!resources.ok()) return base::Err{ExportError::io(resources.error().to_string())};
  kind::ConnectionMap connections;
  for (kind::VrelKind& resource : *resources) {
    if (auto* spec = std::get_if<kind::ConnectionSpec>(&resource.spec)) {
      connections.insert_or_assign(resource.metadata.name, std::move(*spec));
    }
  }
  auto resolved = kind::resolve_connection_by_name(name, connections, {});
  if (!resolved.ok()) return base::Err{ExportError::io(resolved.error().to_string())};

  // The timeout comes from the resources directory's own vrel.yaml, not the project's.
  auto config = config::load_config(resources_dir);
  const config::VrelConfig settings = config.ok() ? *config : config::VrelConfig::default_config();
  auto connection = kind::connection::connect(*resolved, settings.default_timeout);
  if (!connection.ok()) return base::Err{connection_failure(connection.error())};
  return std::move(connection).value();
}

}  // namespace vrel::runtime::exporting
