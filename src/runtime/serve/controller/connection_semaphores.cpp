#include "runtime/serve/controller/connection_semaphores.h"

#include <cstddef>
#include <optional>
#include <variant>

#include "runtime/compile/output.h"
#include "runtime/kind/connection/connect.h"

namespace vrel::runtime::serve::controller {
namespace {

std::optional<std::size_t> connection_limit(const kind::ResolvedConnection& connection,
                                            const duration::Duration& default_timeout) {
  if (std::holds_alternative<kind::ResolvedConnection::DuckDb>(connection.value)) return 1;
  if (!std::holds_alternative<kind::ResolvedConnection::Dbt>(connection.value)) {
    return std::nullopt;
  }
  auto client = kind::connection::connect(connection, default_timeout);
  if (!client.ok()) return std::nullopt;
  return (*client)->max_concurrency();
}

}  // namespace

SemaphoreMap build_connection_semaphores(const AssetMap& assets,
                                         const duration::Duration& default_timeout) {
  std::map<std::string, std::shared_ptr<CancellableSemaphore>> by_connection;
  SemaphoreMap semaphores;
  for (const auto& [name, yaml] : assets) {
    auto asset = compile::read_compiled_asset(yaml);
    if (!asset.ok() || !asset->connection) continue;
    auto limit = connection_limit(*asset->connection, default_timeout);
    if (!limit) continue;
    auto& shared = by_connection[asset->connection->name()];
    if (!shared) shared = CancellableSemaphore::create(*limit);
    semaphores.emplace(name, shared);
  }
  return semaphores;
}

}  // namespace vrel::runtime::serve::controller
