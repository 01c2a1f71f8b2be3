// Proposing syncs for selected compiled assets, and executing one accepted proposal.
#include "interface/py/convert.h"
#include "interface/py/functions.h"
#include "interface/py/interrupt.h"
#include "interface/sync/execute.h"
#include "interface/sync/propose.h"

namespace vrel::interface::py {

namespace pb = pybind11;

// Registers propose_sync. Its output is the input of execute_sync_proposal: each proposal in the
// returned array is passed back to that function as one JSON text.
void def_propose_sync(pb::module_& module) {
  module.def(
      "propose_sync",
      [](const pb::object& target_dir_arg, const pb::object& selectors_arg,
         const pb::object& sync_type_arg, const pb::object& excludes_arg,
         const pb::object& stages_arg, const pb::object& cache_dir_arg) -> pb::str {
        // Every argument is converted on the calling thread before the work begins, since the work
        // runs without the interpreter lock.
        std::string target_dir = to_path(target_dir_arg, "target_dir");
        std::vector<std::string> selectors = to_text_list(selectors_arg, "selectors");
        std::string sync_type = to_text(sync_type_arg, "sync_type");
        std::vector<std::string> excludes = to_text_list(excludes_arg, "excludes");
        // stages stays nullopt when None is given. It is passed on unparsed as text.
        std::optional<std::string> stages = to_optional_text(stages_arg, "stages");
        std::optional<std::filesystem::path> cache_dir =
            to_optional_path(cache_dir_arg, "cache_dir");

        // No log store: the proposals carry no evaluation id and nothing is logged.
        auto proposals = run_interruptible([&](std::stop_token stop) {
          // The lambda takes the token by copy, not by move. The captured references stay valid
          // because the worker is joined before run_interruptible returns.
          return sync::propose_sync(target_dir, selectors, excludes, sync_type, stages, cache_dir,
                                    std::nullopt, std::nullopt, stop);
        });
        if (!proposals) to_py_err(proposals.error());
        // proposals_json writes each proposal with its `_yaml` field. execute_sync_proposal
        // refuses a proposal whose JSON lacks that field as a string.
        return text_result(sync::proposals_json(*proposals));
      },
      "propose_sync(target_dir, selectors, sync_type, excludes=..., stages=None, "
      "cache_dir=None)\n--\n\n"
      "Builds sync proposals for all compiled assets matching selectors.\n"
      "Returns JSON array of proposals. Each proposal contains an opaque `_yaml`\n"
      "field used by `execute_sync_proposal`.",
      pb::arg("target_dir"), pb::arg("selectors"), pb::arg("sync_type"),
      pb::arg_v("excludes", pb::tuple(), "..."), pb::arg("stages") = pb::none(),
      pb::arg("cache_dir") = pb::none());
}

// Registers execute_sync_proposal. force defaults to False, and stages and cache_dir default to
// None.
void def_execute_sync_proposal(pb::module_& module) {
  module.def(
      "execute_sync_proposal",
      [](const pb::object& proposal_json_arg, const pb::object& sync_type_arg,
         const pb::object& stages_arg, const pb::object& cache_dir_arg,
         const pb::object& force_arg) -> pb::str {
        // The text is parsed in execute_sync_proposal, and it must be a JSON object with a string
        // `_yaml`. An evaluation.evaluationId string, when present, is carried into the sync as
        // its evaluation id.
        std::string proposal_json = to_text(proposal_json_arg, "proposal_json");
        // Only the text of the kSync type passes check_sync_type. Any other value ends the call
        // with an invalid-sync-type error before any lock is taken.
        std::string sync_type = to_text(sync_type_arg, "sync_type");
        std::optional<std::string> stages = to_optional_text(stages_arg, "stages");
        std::optional<std::filesystem::path> cache_dir =
            to_optional_path(cache_dir_arg, "cache_dir");
        bool force = to_flag(force_arg, "force");

        // Ctrl-C does not reach the steps (they run in groups of their own and go on to their
        // end), but the evaluation after them is stopped.
        auto result = run_interruptible([&](std::stop_token stop) {
          // project_dir is fixed to ".", so the sync lock comes from the project in the current
          // directory and is taken on the asset's name. The stop token bounds the acquire, the
          // release and the workflow's evaluation. If another party holds the lock, the result is
          // a lock-not-acquired error.
          return sync::execute_sync_proposal(proposal_json, sync_type, stages, cache_dir, force,
                                             stop);
        });
        // Parse, lock, stage and log errors all arrive here as one ProposalError carrying their
        // text.
        if (!result) to_py_err(result.error());
        // On success the text is the compact JSON of the execution result.
        return text_result(*result);
      },
      "execute_sync_proposal(proposal_json, sync_type, stages=None, cache_dir=None, "
      "force=False)\n--\n\n"
      "Executes sync for a single proposal returned by `propose_sync`.",
      pb::arg("proposal_json"), pb::arg("sync_type"), pb::arg("stages") = pb::none(),
      pb::arg("cache_dir") = pb::none(), pb::arg("force") = false);
}

}  // namespace vrel::interface::py
