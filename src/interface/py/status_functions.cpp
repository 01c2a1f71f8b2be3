// The convergence status of the selected assets of a compiled target.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "interface/evaluate/asset_status.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"

namespace vrel::interface::py {

namespace pb = pybind11;

// Registers asset_status. Of its seven arguments, target_dir and selectors are required. excludes
// defaults to an empty tuple, shown as "..." in the text signature, and the four paths default to
// None.
void def_asset_status(pb::module_& module) {
  module.def(
      "asset_status",
      [](const pb::object& target_dir_arg, const pb::object& selectors_arg,
         const pb::object& excludes_arg, const pb::object& cache_dir_arg,
         const pb::object& db_path_arg, const pb::object& logs_dir_arg,
         const pb::object& suspended_dir_arg) -> pb::str {
        // All seven are converted before the work starts, on the thread holding the interpreter
        // lock. The work may not touch Python, so it only ever sees these values.
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        std::vector<std::string> selectors = to_text_list(selectors_arg, "selectors");
        std::vector<std::string> excludes = to_text_list(excludes_arg, "excludes");
        // Each optional path given as None is passed on as nullopt. It is not replaced with a
        // default here.
        std::optional<std::filesystem::path> cache_dir =
            to_optional_path(cache_dir_arg, "cache_dir");
        std::optional<std::filesystem::path> db_path = to_optional_path(db_path_arg, "db_path");
        std::optional<std::filesystem::path> logs_dir = to_optional_path(logs_dir_arg, "logs_dir");
        std::optional<std::filesystem::path> suspended_dir =
            to_optional_path(suspended_dir_arg, "suspended_dir");

        // Ctrl-C ends the wait for a compile that writes the target.
        auto result = run_interruptible([&](std::stop_token stop) {
          // The captured values live in this frame. The frame outlives the work because
          // run_watching_ctrl_c joins the worker before returning or rethrowing, so passing them
          // by reference is sound. The token is moved in as the call's last argument.
          return evaluate::asset_status_json(target_dir, selectors, excludes, cache_dir, db_path,
                                             logs_dir, suspended_dir, std::move(stop));
        });
        // An error result is passed to to_py_err. Otherwise the JSON text is returned as a Python
        // str.
        if (!result) to_py_err(result.error());
        return text_result(*result);
      },
      "asset_status(target_dir, selectors, excludes=..., cache_dir=None, db_path=None, "
      "logs_dir=None, suspended_dir=None)\n--\n\n"
      "Returns convergence status (cached evaluation + latest sync log + suspended state) as "
      "JSON.",
      pb::arg("target_dir"), pb::arg("selectors"), pb::arg_v("excludes", pb::tuple(), "..."),
      pb::arg("cache_dir") = pb::none(), pb::arg("db_path") = pb::none(),
      pb::arg("logs_dir") = pb::none(), pb::arg("suspended_dir") = pb::none());
}

}  // namespace vrel::interface::py
