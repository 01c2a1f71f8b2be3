/*
 * Maps Stage and SyncType to their texts, and Stage texts back to Stage.
 */
#include "runtime/sync/result/sync_result.h"

namespace vrel::runtime::sync::result {

std::string_view stage_text(Stage stage) {
  switch (stage) {
    case Stage::kPre:
      return "pre";
    case Stage::kRun:
      return "run";
    case Stage::kPost:
      return "post";
  }
  // Reached only by a value outside the three enumerators, which falls back to "run".
  return "run";
}

std::optional<Stage> stage_from_text(std::string_view text) {
  if (text == "pre") return Stage::kPre;
  if (text == "run") return Stage::kRun;
  if (text == "post") return Stage::kPost;
  // Matching is exact, so "Pre" or " run" gives none.
  return std::nullopt;
}

std::string_view sync_type_text(SyncType) { return "sync"; }

}  // namespace vrel::runtime::sync::result
