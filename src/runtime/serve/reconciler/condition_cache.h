// The serve loop's per-condition cache: which cached condition results an evaluation may take
// instead of running the condition, and the refresh of every entry after an evaluation. Blocking
// file calls through the ConditionCache given; any thread, one asset's entries at a time.
#pragma once

#include "base/clock.h"
#include "runtime/compile/output.h"
#include "runtime/evaluate/asset.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::reconciler {

// The cached results still within their time-to-live (the condition's evaluateCacheTtl, else the
// asset's; a condition with neither is never taken from the cache): an entry is valid while its
// age is at least zero and strictly below the time-to-live. Unreadable caches, entries with an
// unreadable `cached_at` or from the future give nothing. A later condition of the same name
// replaces an earlier one's result.
evaluate::CachedResults resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                  storage::ConditionCache& cache,
                                                  const base::Clock& clock);

// One entry per condition of `result`, all with the same new `cached_at`, conditions taken from
// the cache included (so a reused result stays valid while the asset is evaluated within its
// time-to-live). Entries of other conditions stay. A failed write is the warning "failed to
// write condition cache".
void update_condition_cache(const compile::CompiledAsset& asset,
                            const evaluate::AssetEvalResult& result, storage::ConditionCache& cache,
                            const base::Clock& clock);

}  // namespace vrel::runtime::serve::reconciler
