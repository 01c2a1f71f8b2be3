// The dbt project helpers: the project directories of the Origins of a resources directory, and
// a `dbt debug` run for one project.
#include <stop_token>
#include <string>
#include <utility>

#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "runtime/compile/dbt/debug.h"
#include "runtime/compile/dbt/generate.h"

namespace vrel::interface::py {

namespace pb = pybind11;
namespace compile_dbt = runtime::compile::dbt;

// Registers list_dbt_origin_dirs. Unlike run_dbt_debug, it calls list_origin_dirs directly on the
// calling thread with no stop token, so no Ctrl-C watch is set up for it.
void def_list_dbt_origin_dirs(pb::module_& module) {
  module.def(
      "list_dbt_origin_dirs",
      [](const pb::object& resources_dir_arg) -> pb::str {
        std::string resources_dir = to_path(resources_dir_arg, "resources_dir");
        auto dirs = compile_dbt::list_origin_dirs(resources_dir);
        if (!dirs) to_py_err(dirs.error());
        // Only the project directories are joined and the names are dropped. The separator goes in
        // front of every entry after the first: directories a and b give "a, b". An empty list
        // leaves "", which the docstring gives as the result for none.
        std::string joined;
        for (const auto& [name, project_dir] : *dirs) {
          if (!joined.empty()) joined += ", ";
          joined += project_dir;
        }
        return text_result(joined);
      },
      "list_dbt_origin_dirs(resources_dir)\n--\n\n"
      "Lists dbt Origin project directories found in `resources_dir`.\n"
      "Returns a comma-separated string of directories, or empty string if none.",
      pb::arg("resources_dir"));
}

void def_run_dbt_debug(pb::module_& module) {
  module.def(
      "run_dbt_debug",
      [](const pb::object& project_dir_arg, const pb::object& profile_arg,
         const pb::object& target_arg) {
        std::string project_dir = to_path(project_dir_arg, "project_dir");
        std::string profile = to_text(profile_arg, "profile");
        // A None target stays nullopt, which the docstring defines as the profile's default
        // target.
        std::optional<std::string> target = to_optional_text(target_arg, "target");
        // dbt debug runs as interruptible work: when Python's handler raises on Ctrl-C, the stop
        // token ends the run before the call raises.
        auto result = run_interruptible([&](std::stop_token stop) {
          return compile_dbt::run_dbt_debug(project_dir, profile, target, std::move(stop));
        });
        // On success nothing is returned, so Python receives None.
        if (!result) to_py_err(result.error());
      },
      "run_dbt_debug(project_dir, profile, target)\n--\n\n"
      "Runs `dbt debug` in `project_dir` with `profile` and `target` (None: the profile's\n"
      "default). Returns None when dbt succeeds; raises RuntimeError with its output otherwise.",
      pb::arg("project_dir"), pb::arg("profile"), pb::arg("target"));
}

}  // namespace vrel::interface::py
