#include "runtime/serve/controller/connection_semaphores.h"

#include <memory>
#include <variant>

#include "runtime/kind/connection/connect.h"

namespace vrel::runtime::serve::controller {
namespace {

// The client whose limit and scope count for the connection; none for the warehouses, which
// have no limit, and for a dbt profile that cannot be read.
std::unique_ptr<kind::connection::Connection> limited_client(
    const kind::ResolvedConnection& connection, const duration::Duration& default_timeout) {
  if (!std::holds_alternative<kind::ResolvedConnection::DuckDb>(connection.value) &&
      !std::holds_alternative<kind::ResolvedConnection::Dbt>(connection.value)) {
    return nullptr;
  }
  auto client = kind::connection::connect(connection, default_timeout);
  if (!client.ok()) return nullptr;
  return std::move(client).value();
}

}  // namespace

SemaphoreMap build_connection_semaphores(const CompiledMap& assets,
                                         const duration::Duration& default_timeout,
                                         kind::connection::ConcurrencyLimits& limits) {
  SemaphoreMap semaphores;
  for (const auto& [name, asset] : assets) {
    if (!asset || !asset->connection) continue;
    auto client = limited_client(*asset->connection, default_timeout);
    if (!client) continue;
    auto limit = client->max_concurrency();
    if (!limit) continue;
    // The database itself where the client can name it, so that every connection resource and
    // every controller reaching one DuckDB file share its one permit; else the resource's name.
    auto scope = client->concurrency_scope();
    semaphores.emplace(
        name,
        limits.semaphore_for(scope ? *scope : "connection:" + asset->connection->name(), *limit));
  }
  return semaphores;
}

}  // namespace vrel::runtime::serve::controller
