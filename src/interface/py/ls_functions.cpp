// The listing of a compiled target.
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/json/write.h"
#include "interface/ls/ls.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"

namespace vrel::interface::py {

namespace pb = pybind11;

// Registers list_resources with the same steps as the other waiting calls: convert the arguments,
// run the work under the Ctrl-C watch, then turn the result into text.
void def_list_resources(pb::module_& module) {
  module.def(
      "list_resources",
      [](const pb::object& target_dir_arg, const pb::object& kinds_arg) -> pb::str {
        // Both arguments are converted before the work starts, because the work runs off the
        // interpreter lock and must not touch Python.
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        std::vector<std::string> kinds = to_text_list(kinds_arg, "kinds");
        // Ctrl-C ends the wait for a compile that writes the target.
        auto output = run_interruptible(
            [&](std::stop_token stop) { return ls::ls(target_dir, kinds, std::move(stop)); });
        if (!output) to_py_err(output.error());
        // ls::to_json builds one JSON value and dump_compact writes it, so Python gets a single
        // string to parse.
        return text_result(base::json::dump_compact(ls::to_json(*output)));
      },
      "list_resources(target_dir, kinds)\n--\n\n"
      "Lists all compiled resources in target/ as JSON.",
      pb::arg("target_dir"), pb::arg("kinds"));
}

}  // namespace vrel::interface::py
