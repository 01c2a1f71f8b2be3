// build_connection_semaphores: the shared permit count of each limited connection of a
// controller's assets, taken from the serve run's ConcurrencyLimits, so that evaluations and
// syncs on one database never exceed what it allows, whichever controller runs them. Built once
// at a controller's start, in its first turn; the semaphores are then shared with its tasks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/compile/output.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/cancellable_semaphore.h"
#include "runtime/kind/connection/concurrency_limits.h"

namespace vrel::runtime::serve::controller {

// Asset name to its compiled YAML text.
using AssetMap = std::map<std::string, std::string>;
// Asset name to the asset read from that text.
using CompiledMap = std::map<std::string, std::shared_ptr<const compile::CompiledAsset>>;
// Asset name to the semaphore of its connection; assets without a limit are absent.
using SemaphoreMap = std::map<std::string, std::shared_ptr<kind::connection::CancellableSemaphore>>;

// DuckDB and dbt connections get a client (which opens nothing and reaches nothing; a dbt one
// reads its profile) and are asked for its limit; BigQuery and Snowflake have none. A dbt client
// that cannot be made costs the asset its semaphore only, without a log. Assets whose clients reach
// one database (a DuckDB file, however many connection resources and controllers name it) share one
// semaphore, as do assets on one connection name whose client cannot name its database; the first
// asset seen for it fixes the count.
SemaphoreMap build_connection_semaphores(const CompiledMap& assets,
                                         const duration::Duration& default_timeout,
                                         kind::connection::ConcurrencyLimits& limits);

}  // namespace vrel::runtime::serve::controller
