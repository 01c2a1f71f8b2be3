// Listing the sync inspections of one asset.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "interface/inspect/list.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"

namespace vrel::interface::py {

namespace pb = pybind11;

// Registers list_inspections. The defaults given in the pb::arg list (limit 5, target_dir None,
// changed_only False, vrel_dir None) must agree with the signature line at the head of the
// docstring. The module turns off generated signatures, so Python shows that line as the
// function's text signature.
void def_list_inspections(pb::module_& module) {
  module.def(
      "list_inspections",
      [](const pb::object& asset_name_arg, const pb::object& limit_arg,
         const pb::object& target_dir_arg, const pb::object& changed_only_arg,
         const pb::object& vrel_dir_arg) -> pb::str {
        // Every argument is converted here, on the calling thread, which holds the interpreter
        // lock. The work given to run_interruptible must not touch Python, so it sees only these
        // C++ values, and nothing starts until all five are converted.
        std::string asset_name = to_text(asset_name_arg, "asset_name");
        std::uint64_t limit = to_count(limit_arg, "limit");
        std::optional<std::filesystem::path> target_dir =
            to_optional_path(target_dir_arg, "target_dir");
        bool changed_only = to_flag(changed_only_arg, "changed_only");
        std::optional<std::filesystem::path> vrel_dir = to_optional_path(vrel_dir_arg, "vrel_dir");

        // Ctrl-C ends the backfill's wait for a compile that writes the target, or for BigQuery.
        auto result = run_interruptible([&](std::stop_token stop) {
          // The lambda captures the converted values by reference. This is sound because
          // run_watching_ctrl_c joins the worker thread before it returns or throws. When Python's
          // handler raises on Ctrl-C, the token is stopped and the listing is waited for. The call
          // then raises what the handler raised.
          return inspect::list_inspections(asset_name, limit, target_dir, changed_only, vrel_dir,
                                           std::move(stop));
        });
        // An error result goes to to_py_err. A success holds the JSON text, which text_result
        // hands back as a Python str.
        if (!result) to_py_err(result.error());
        return text_result(*result);
      },
      "list_inspections(asset_name, limit=5, target_dir=None, changed_only=False, "
      "vrel_dir=None)\n--\n\n"
      "Lists recent inspections for an asset as JSON.\n"
      "If `target_dir` is provided, attempts to backfill empty jobs\n"
      "from BigQuery INFORMATION_SCHEMA.JOBS.\n"
      "If `changed_only` is true, returns only inspections where any\n"
      "comparison item has different before and after values.\n"
      "If `vrel_dir` is provided, uses it instead of resolving from config.",
      pb::arg("asset_name"), pb::arg("limit") = 5, pb::arg("target_dir") = pb::none(),
      pb::arg("changed_only") = false, pb::arg("vrel_dir") = pb::none());
}

}  // namespace vrel::interface::py
