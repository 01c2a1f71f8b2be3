// Setting up a workspace and wiring dbt projects into it.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/json/write.h"
#include "interface/init/dbt_files.h"
#include "interface/init/workspace.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "runtime/config/vrel_config.h"

namespace vrel::interface::py {

namespace pb = pybind11;

// Registers init_workspace; its defaults make it work on the current directory and the default
// state directory.
void def_init_workspace(pb::module_& module) {
  module.def(
      "init_workspace",
      [](const pb::object& base_dir_arg, const pb::object& vrel_dir_arg) {
        // base_dir must be a non-empty str without NUL characters; vrel_dir may be None.
        std::string base_dir = to_path(base_dir_arg, "base_dir");
        std::optional<std::string> vrel_dir = to_optional_path(vrel_dir_arg, "vrel_dir");
        // The workspace configuration is not consulted: it may not exist yet.
        const std::filesystem::path state_dir =
            vrel_dir ? std::filesystem::path(*vrel_dir) : runtime::config::default_state_dir();
        // Ctrl-C ends the wait for another process's write to the log database.
        auto done = run_interruptible([&](std::stop_token stop) {
          // The stop token is handed to init_workspace, and on success the function returns None.
          return init::init_workspace(base_dir, state_dir, std::move(stop));
        });
        // Any failure raises RuntimeError with the error's own text.
        if (!done) to_py_err(done.error());
      },
      "init_workspace(base_dir=\".\", vrel_dir=None)\n--\n\n"
      "Creates `resources/` below `base_dir` and the state directory `vrel_dir` (~/.vrel when\n"
      "None) with its config.yaml, log database and watermarks directory; what exists stays.\n"
      "Returns None.",
      pb::arg("base_dir") = ".", pb::arg("vrel_dir") = pb::none());
}

// Registers write_init_dbt_files, whose two arguments are both required.
void def_write_init_dbt_files(pb::module_& module) {
  module.def(
      "write_init_dbt_files",
      [](const pb::object& base_dir_arg, const pb::object& entries_json_arg) -> pb::str {
        // Arguments are checked first; entries_json is plain text, so an empty string passes here
        // and is left to the JSON reader.
        std::string base_dir = to_path(base_dir_arg, "base_dir");
        std::string entries_json = to_text(entries_json_arg, "entries_json");
        // Parsing comes before writing, so malformed entries raise before any file is written.
        auto entries = init::read_dbt_project_entries(entries_json);
        if (!entries) to_py_err(entries.error());
        // Unlike init_workspace, the write is not wrapped in run_interruptible and gets no stop
        // token.
        auto written = init::write_init_dbt_files(base_dir, *entries);
        if (!written) to_py_err(written.error());
        // The written paths are converted to JSON by init::to_json and returned as compact text.
        return text_result(base::json::dump_compact(init::to_json(*written)));
      },
      "write_init_dbt_files(base_dir, entries_json)\n--\n\n"
      "Generates and writes connection.yaml and origin.yaml from dbt project entries.\n"
      "`entries` is a JSON array of `[{\"projectDir\": \"...\", \"profile\": \"...\", "
      "\"target\": \"...\"}]`.\n"
      "Returns JSON with paths of written files.",
      pb::arg("base_dir"), pb::arg("entries_json"));
}

}  // namespace vrel::interface::py
