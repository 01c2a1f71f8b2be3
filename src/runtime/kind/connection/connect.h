// connect: turns a resolved connection into a ready warehouse client. Every call builds a new
// client and, for a dbt connection, reads the profiles file anew; nothing is cached. Opens no
// network connection and starts no process, so it is cheap to call from any thread.
#pragma once

#include <memory>

#include "base/result.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/connection/connection.h"
#include "runtime/kind/resolved_connection.h"

namespace vrel::runtime::kind::connection {

// `default_timeout` serves only native BigQuery and Snowflake connections that set no timeout of
// their own; it is kept with its canonical text ("1h" for an hour), whatever text it came with.
// A dbt output gets a timeout only from its own key. Fails only for a dbt profile that cannot be
// read or selected, an output of an unknown adapter type or without a required key, and a
// BigQuery auth method that is unknown or lacks its key file.
base::Result<std::unique_ptr<Connection>, ConnectionError> connect(
    const ResolvedConnection& resolved, const duration::Duration& default_timeout);

}  // namespace vrel::runtime::kind::connection
