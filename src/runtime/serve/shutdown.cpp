/*
 * Ends serve's run on its own thread in two steps. First the controllers are awaited in order, and
 * any that outlive the grace period are aborted and set aside to be joined last. Then, when the
 * configuration has an export section, the log tables are exported through the connection resolved
 * from the resource files. Failures on either path are logged as warnings or errors and never
 * returned.
 */
#include "runtime/serve/shutdown.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "runtime/export/entry_points.h"
#include "runtime/export/export_run.h"
#include "runtime/log/log_store.h"
#include "runtime/serve/controller/controller_input.h"
#include "runtime/serve/startup.h"
#include "runtime/storage/remote/create_remote_store.h"

namespace vrel::runtime::serve {
namespace {

// A controller that ended normally holds neither alternative and logs nothing; only a ServeError
// or an AbnormalEnd is reported.
void report_end(controller::ControllerEnd end) {
  if (auto* error = std::get_if<error::ServeError>(&end)) {
    base::log_error(controller::kLogTarget, "controller error", {{"error", error->to_string()}});
  } else if (auto* abnormal = std::get_if<state::AbnormalEnd>(&end)) {
    base::log_error(controller::kLogTarget, "controller task panicked",
                    {{"error", abnormal->what}});
  }
}

}  // namespace

void await_controller_shutdown(
    std::vector<std::unique_ptr<controller::PooledController>>& controllers,
    std::optional<std::chrono::seconds> grace) {
  std::vector<controller::PooledController*> aborted;
  for (auto& running : controllers) {
    // Without a grace period no wait is made, and join below blocks until the controller ends on
    // its own.
    if (grace && !running->wait_for(*grace)) {
      base::log_warn(controller::kLogTarget,
                     "controller did not shut down within timeout, aborting",
                     {{"timeout", fmt::format("{}s", grace->count())}});
      running->abort();
      // Joined below: its store calls end on their own deadline, and the next controller's
      // grace starts now.
      aborted.push_back(running.get());
      continue;
    }
    report_end(running->join());
  }
  for (controller::PooledController* running : aborted) {
    // The wait only decides whether the warning is logged; the join follows either way, and its
    // outcome is discarded rather than reported.
    if (!running->wait_for(kAbortReportAfter)) {
      base::log_warn(controller::kLogTarget, "aborted controller is still ending, waiting for it");
    }
    (void)running->join();
  }
}

void run_final_export(const config::VrelConfig& config,
                      const std::filesystem::path& resources_dir) {
  if (!config.export_config) return;
  const config::ExportConfig& settings = *config.export_config;
  base::log_info(kLogTarget, "running final export...");

  const std::filesystem::path& state = config.vrel_dir;
  auto store = log::LogStore::open(state / "logs.db", state / "logs");
  if (!store.ok()) {
    base::log_warn(kLogTarget, "failed to open log store for export",
                   {{"e", store.error().to_string()}});
    return;
  }
  auto connection = exporting::resolve_export_connection(resources_dir, settings.connection);
  if (!connection.ok()) {
    base::log_warn(kLogTarget, "export connection resolution failed",
                   {{"e", connection.error().to_string()}});
    return;
  }
  // A back-end that is no bucket (the local one) leaves the stage output where it is, silently.
  std::shared_ptr<storage::remote::RemoteObjectStore> remote;
  // A failed creation is not an error here: `remote` stays null and the export runs without
  // uploading the stage output.
  if (auto made = storage::remote::create_remote_store(config.backend); made.ok()) {
    remote = std::move(made).value();
  }
  const exporting::ExportContext context{**connection, *store,   state / "watermarks",
                                         remote.get(), settings, {}};
  // Each table's result is logged, failed tables among them.
  for (const exporting::ExportResult& result : exporting::export_all(context, {})) {
    base::log_info(
        kLogTarget, "export complete",
        {base::found_field("table", result.table), {"rows", std::to_string(result.rows_exported)}});
  }
}

}  // namespace vrel::runtime::serve
