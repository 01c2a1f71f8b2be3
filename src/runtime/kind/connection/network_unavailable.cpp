/*
 * Builds the query error that clients without a network client in this build return, naming the
 * warehouse.
 */
#include "runtime/kind/connection/network_unavailable.h"

#include <fmt/format.h>

namespace vrel::runtime::kind::connection {

ConnectionError network_client_unavailable(std::string_view warehouse) {
  return ConnectionError::query(
      fmt::format("the {} network client is not available in this build yet", warehouse));
}

}  // namespace vrel::runtime::kind::connection
