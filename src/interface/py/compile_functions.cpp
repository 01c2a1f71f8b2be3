// Compiling a resources directory into a compiled target.
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "runtime/compile/compile.h"
#include "runtime/config/load_config.h"

namespace vrel::interface::py {

namespace pb = pybind11;

void def_compile_assets(pb::module_& module) {
  module.def(
      "compile_assets",
      [](const pb::object& resources_dir_arg, const pb::object& target_dir_arg,
         const pb::object& project_dir_arg) -> pb::str {
        std::string resources_dir = to_path(resources_dir_arg, "resources_dir");
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        std::optional<std::string> project_dir = to_optional_path(project_dir_arg, "project_dir");

        // Only a project directory brings a configuration, and with it the export section.
        std::optional<runtime::config::ExportConfig> export_config;
        if (project_dir) {
          auto config = runtime::config::load_config(*project_dir);
          if (!config) to_py_err(config.error());
          export_config = config->export_config;
        }
        // Ctrl-C ends a running `dbt compile` with everything it started, and the compile fails
        // without writing unless it had begun to rename its files into place.
        auto output = run_interruptible([&](std::stop_token stop) {
          return runtime::compile::compile(resources_dir, target_dir, export_config,
                                           std::move(stop));
        });
        if (!output) to_py_err(output.error());
        nlohmann::json summary = {{"edges", output->graph.edges.size()},
                                  {"nodes", output->graph.nodes.size()},
                                  {"target", target_dir}};
        return text_result(base::json::dump_compact(summary));
      },
      "compile_assets(resources_dir, target_dir, project_dir=None)\n--\n\n"
      "Compiles resources and returns a summary JSON.\n"
      "Returns: `{\"nodes\": N, \"edges\": N, \"target\": \"...\"}`",
      pb::arg("resources_dir"), pb::arg("target_dir"), pb::arg("project_dir") = pb::none());
}

}  // namespace vrel::interface::py
