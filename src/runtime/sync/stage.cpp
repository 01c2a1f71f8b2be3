/*
 * Parses a requested stage list, picks the stages a Sync will run in a fixed order, and finds each
 * stage's step in its spec.
 */
#include "runtime/sync/stage.h"

#include <algorithm>
#include <string>

#include "runtime/duration/unicode_space.h"

namespace vrel::runtime::sync {

base::Result<std::vector<Stage>, SyncError> parse_stage_list(std::string_view text) {
  std::vector<Stage> stages;
  for (;;) {
    // For "pre, post": the comma is at 3, so the piece is "pre"; dropping through the comma leaves
    // " post", where find gives npos and substr takes the rest. For "run," the last piece is empty
    // and fails.
    const std::size_t comma = text.find(',');
    const std::string_view piece = duration::trim_unicode_space(text.substr(0, comma));
    const std::optional<Stage> stage = result::stage_from_text(piece);
    if (!stage) return base::Err{SyncError::stage_not_defined(std::string(piece))};
    stages.push_back(*stage);
    if (comma == std::string_view::npos) return stages;
    text.remove_prefix(comma + 1);
  }
}

std::vector<Stage> choose_stages(const kind::SyncSpec& spec,
                                 const std::optional<std::vector<Stage>>& requested) {
  std::vector<Stage> candidates;
  // Candidates keep the order pre, run, post whatever the request's order; e.g. a spec with pre
  // only and requested {post, run} gives [run].
  if (spec.pre) candidates.push_back(Stage::kPre);
  candidates.push_back(Stage::kRun);
  if (spec.post) candidates.push_back(Stage::kPost);
  if (!requested) return candidates;
  std::erase_if(candidates, [&](Stage stage) {
    return std::find(requested->begin(), requested->end(), stage) == requested->end();
  });
  return candidates;
}

const kind::SyncStep& stage_step(const kind::SyncSpec& spec, Stage stage) {
  switch (stage) {
    // pre and post dereference optional steps, so the stage must be one choose_stages gave for
    // this spec.
    case Stage::kPre:
      return *spec.pre;
    case Stage::kPost:
      return *spec.post;
    case Stage::kRun:
      break;
  }
  return spec.run;
}

}  // namespace vrel::runtime::sync
