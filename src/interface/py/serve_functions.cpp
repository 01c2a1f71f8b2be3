// The reconciliation loop, and suspending and resuming assets by hand.
#include <nlohmann/json.hpp>

#include "base/ctrl_c.h"
#include "base/json/write.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "runtime/config/load_config.h"
#include "runtime/serve/halt/halt.h"
#include "runtime/serve/serve.h"

namespace vrel::interface::py {

namespace pb = pybind11;

namespace {

pb::str names_result(const std::vector<std::string>& names) {
  return text_result(base::json::dump_compact(nlohmann::json(names)));
}

}  // namespace

void def_serve(pb::module_& module) {
  module.def(
      "serve",
      [](const pb::object& resources_dir_arg, const pb::object& target_dir_arg,
         const pb::object& selectors_arg, const pb::object& excludes_arg,
         const pb::object& cache_dir_arg, const pb::object& project_dir_arg) {
        runtime::serve::ServeArgs args;
        args.resources_dir = to_path(resources_dir_arg, "resources_dir");
        args.target_dir = to_path(target_dir_arg, "target_dir");
        args.selectors = to_text_list(selectors_arg, "selectors");
        args.excludes = to_text_list(excludes_arg, "excludes");
        args.cache_dir = to_optional_path(cache_dir_arg, "cache_dir");
        args.project_dir = to_optional_path(project_dir_arg, "project_dir");
        // The interpreter lock stays held until the loop has ended: no other Python thread runs
        // meanwhile, and none of serve's threads touches Python. serve handles Ctrl-C itself, so
        // the interpreter never sees it and no KeyboardInterrupt follows.
        base::StopOnSignal signals;
        // A Ctrl-C that Python had marked before the watch was in place was Python's, as for
        // every call: its handler runs now, and when it raises, serve starts nothing (no
        // compile, no controller) and the call raises that.
        hand_over_marked_signals();
        auto served = runtime::serve::serve(args, signals);
        if (!served) to_py_err(served.error());
      },
      "serve(resources_dir, target_dir, selectors, excludes=..., cache_dir=None, "
      "project_dir=None)\n--\n\n"
      "Compiles resources and starts the reconciliation loop.\n"
      "Blocks until Ctrl-C is received.",
      pb::arg("resources_dir"), pb::arg("target_dir"), pb::arg("selectors"),
      pb::arg_v("excludes", pb::tuple(), "..."), pb::arg("cache_dir") = pb::none(),
      pb::arg("project_dir") = pb::none());
}

void def_serve_resume(pb::module_& module) {
  module.def(
      "serve_resume",
      [](const pb::object& selectors_arg) -> pb::str {
        // Exact asset names: selector expressions are not expanded here.
        std::vector<std::string> names = to_text_list(selectors_arg, "selectors");
        auto resumed = runtime::serve::halt::resume(names, runtime::config::resolve_vrel_dir("."));
        if (!resumed) to_py_err(resumed.error());
        return names_result(*resumed);
      },
      "serve_resume(selectors)\n--\n\n"
      "Resumes the suspended assets named in `selectors` (exact names) and returns a JSON\n"
      "array of those that were suspended. An empty list resumes nothing and returns the\n"
      "names of every suspended asset.",
      pb::arg("selectors"));
}

void def_serve_halt(pb::module_& module) {
  module.def(
      "serve_halt",
      [](const pb::object& target_dir_arg, const pb::object& reason_arg) -> pb::str {
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        std::optional<std::string> reason = to_optional_text(reason_arg, "reason");
        // Ctrl-C ends the wait for a compile that writes the target; no record is written then.
        auto halted = run_interruptible([&](std::stop_token stop) {
          return runtime::serve::halt::halt_in_workspace(
              ".", target_dir, reason.value_or("manual halt"), std::move(stop));
        });
        if (!halted) to_py_err(halted.error());
        return names_result(*halted);
      },
      "serve_halt(target_dir, reason=None)\n--\n\n"
      "Suspends every compiled asset of `target_dir` not suspended yet, with `reason`\n"
      "(\"manual halt\" when None), and returns a JSON array of the names it suspended.\n"
      "An asset that is Ready stays suspended only until its next Ready evaluation.",
      pb::arg("target_dir"), pb::arg("reason") = pb::none());
}

}  // namespace vrel::interface::py
