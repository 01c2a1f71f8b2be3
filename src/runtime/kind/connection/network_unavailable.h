// The error of warehouse operations whose network client is not part of this build yet, shared
// by the clients that so far hold only their settings. Pure function; any thread.
#pragma once

#include <string_view>

#include "runtime/kind/connection/connection_error.h"

namespace vrel::runtime::kind::connection {

// Query: "the {warehouse} network client is not available in this build yet".
ConnectionError network_client_unavailable(std::string_view warehouse);

}  // namespace vrel::runtime::kind::connection
