// Evaluating the selected assets of a compiled target.
#include "interface/evaluate/evaluate_all.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "runtime/config/load_config.h"

namespace vrel::interface::py {

namespace pb = pybind11;

void def_evaluate_all(pb::module_& module) {
  module.def(
      "evaluate_all",
      [](const pb::object& target_dir_arg, const pb::object& selectors_arg,
         const pb::object& excludes_arg, const pb::object& cache_dir_arg,
         const pb::object& dry_run_arg) -> pb::str {
        // All arguments are converted and checked before anything else runs, so a bad argument
        // raises without touching the state directory or the cache.
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        // excludes defaults to an empty tuple, which to_text_list accepts as an empty list.
        std::vector<std::string> selectors = to_text_list(selectors_arg, "selectors");
        std::vector<std::string> excludes = to_text_list(excludes_arg, "excludes");
        std::optional<std::string> cache_dir = to_optional_path(cache_dir_arg, "cache_dir");
        bool dry_run = to_flag(dry_run_arg, "dry_run");

        // The state directory is resolved on every call, also when a cache directory is given.
        std::filesystem::path state = runtime::config::resolve_vrel_dir(".");
        // An explicit cache_dir wins; otherwise the cache lives under the resolved state
        // directory.
        std::filesystem::path cache = cache_dir ? std::filesystem::path(*cache_dir)
                                                : runtime::config::evaluate_cache_dir(state);
        // The evaluation runs under run_interruptible, which hands it the stop token.
        auto result = run_interruptible([&](std::stop_token stop) {
          return evaluate::evaluate_all(target_dir, selectors, excludes, cache, dry_run, stop);
        });
        // A failed evaluation raises RuntimeError carrying the error's own text.
        if (!result) to_py_err(result.error());
        // The evaluation's JSON text is returned as a Python str.
        return text_result(*result);
      },
      "evaluate_all(target_dir, selectors, excludes=..., cache_dir=None, dry_run=False)\n--\n\n"
      "Evaluates all compiled assets matching selectors.\n"
      "Returns JSON array of evaluation results.",
      pb::arg("target_dir"), pb::arg("selectors"), pb::arg_v("excludes", pb::tuple(), "..."),
      pb::arg("cache_dir") = pb::none(), pb::arg("dry_run") = false);
}

}  // namespace vrel::interface::py
