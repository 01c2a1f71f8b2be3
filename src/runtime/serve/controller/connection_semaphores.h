// build_connection_semaphores: one shared permit count per limited warehouse connection of a
// controller's assets, so that evaluations and syncs of assets on one connection never exceed
// what it allows. Built once at a controller's start on its thread; the semaphores are then
// shared with its tasks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/duration/duration.h"
#include "runtime/serve/controller/cancellable_semaphore.h"

namespace vrel::runtime::serve::controller {

// Asset name to its compiled YAML text.
using AssetMap = std::map<std::string, std::string>;
// Asset name to the semaphore of its connection; assets without a limit are absent.
using SemaphoreMap = std::map<std::string, std::shared_ptr<CancellableSemaphore>>;

// DuckDB connections have the limit 1 without a client being made; a dbt connection's client is
// made (which reads its profile and reaches nothing) and asked for its limit; BigQuery and
// Snowflake have none. A YAML that does not parse, or a dbt client that cannot be made, costs
// the asset its semaphore only, without a log. Assets on the same connection name share one
// semaphore, counted by the limit of the first of them in name order.
SemaphoreMap build_connection_semaphores(const AssetMap& assets,
                                         const duration::Duration& default_timeout);

}  // namespace vrel::runtime::serve::controller
