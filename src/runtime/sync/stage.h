// Which stages of a Sync run: the parsing of a requested stage list and the one stage choice
// that runs, dry runs and proposals share. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/kind/sync.h"
#include "runtime/sync/error/sync_error.h"
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync {

using error::SyncError;
using result::Stage;

// Stage names separated by ',' ("run", "pre, post"), each trimmed of surrounding whitespace and
// compared case-sensitively, in the order given, repeats kept. Any other piece, the empty one
// included (",," or a trailing comma), fails with StageNotDefined carrying the trimmed piece.
base::Result<std::vector<Stage>, SyncError> parse_stage_list(std::string_view text);

// The Sync's stages in the fixed order pre (when present), run, post (when present), keeping
// only those in `requested` when a list is given; its order and repeats do not matter, and a
// stage the Sync lacks is skipped.
std::vector<Stage> choose_stages(const kind::SyncSpec& spec,
                                 const std::optional<std::vector<Stage>>& requested);

// The step of a stage that choose_stages gave for `spec`.
const kind::SyncStep& stage_step(const kind::SyncSpec& spec, Stage stage);

}  // namespace vrel::runtime::sync
