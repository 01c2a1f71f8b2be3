// Previewing, running and opportunistically running the export of the log tables.
#include "interface/export/export_calls.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"

namespace vrel::interface::py {

namespace pb = pybind11;

void def_export_dry_run(pb::module_& module) {
  module.def(
      "export_dry_run",
      [](const pb::object& select_arg) -> pb::str {
        // select is optional text rather than a path, so an empty string is accepted here.
        std::optional<std::string> select = to_optional_text(select_arg, "select");
        // Ctrl-C ends the wait for another process's write to the log database.
        auto result = run_interruptible([&](std::stop_token stop) {
          return exporting::export_dry_run(select, std::move(stop));
        });
        // Errors surface as RuntimeError with the library's text; on success the dry-run JSON is
        // returned as str.
        if (!result) to_py_err(result.error());
        return text_result(*result);
      },
      "export_dry_run(select=None)\n--\n\n"
      "Runs export dry-run and returns JSON array of results.",
      pb::arg("select") = pb::none());
}

// Registers export_logs; unlike the dry run, it also takes a resources directory, which is checked
// as a path.
void def_export_logs(pb::module_& module) {
  module.def(
      "export_logs",
      [](const pb::object& select_arg, const pb::object& resources_dir_arg) -> pb::str {
        // Arguments are converted in parameter order, so a bad select is reported before a bad
        // resources_dir.
        std::optional<std::string> select = to_optional_text(select_arg, "select");
        std::string resources_dir = to_path(resources_dir_arg, "resources_dir");
        auto result = run_interruptible([&](std::stop_token stop) {
          return exporting::export_logs(select, resources_dir, std::move(stop));
        });
        if (!result) to_py_err(result.error());
        return text_result(*result);
      },
      "export_logs(select=None, resources_dir=\"resources\")\n--\n\n"
      "Runs full export and returns JSON array of results.",
      pb::arg("select") = pb::none(), pb::arg("resources_dir") = "resources");
}

// Registers try_export; its defaults are relative paths, so they depend on the process's current
// directory.
void def_try_export(pb::module_& module) {
  module.def(
      "try_export",
      [](const pb::object& resources_dir_arg, const pb::object& project_dir_arg) {
        // Both arguments are converted before the export starts, so a bad path raises TypeError or
        // ValueError rather than being logged as a warning.
        std::string resources_dir = to_path(resources_dir_arg, "resources_dir");
        std::string project_dir = to_path(project_dir_arg, "project_dir");
        // A Ctrl-C is no failure of the export: it raises, as in every call that hears it.
        run_watching_ctrl_c([&](std::stop_token stop) {
          exporting::try_export(resources_dir, project_dir, std::move(stop));
        });
      },
      "try_export(resources_dir=\"resources\", project_dir=\".\")\n--\n\n"
      "Attempts export if configured and interval has elapsed.\n"
      "Failures are logged as warnings and do not affect the caller.",
      pb::arg("resources_dir") = "resources", pb::arg("project_dir") = ".");
}

}  // namespace vrel::interface::py
