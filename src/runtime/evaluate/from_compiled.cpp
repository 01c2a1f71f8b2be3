/*
 * Runs one compiled asset from start to finish. It parses the YAML, opens a log store when asked,
 * connects to the database, takes a concurrency permit, evaluates, and writes the result into the
 * local evaluation cache before returning its compact JSON. Each stage that can fail maps to its
 * own EvaluateError kind, and nothing opened here outlives the call.
 */
#include "runtime/evaluate/from_compiled.h"

#include <memory>
#include <system_error>

#include "base/json/write.h"
#include "runtime/compile/output.h"
#include "runtime/config/load_config.h"
#include "runtime/evaluate/asset.h"
#include "runtime/kind/connection/connect.h"
#include "runtime/storage/local.h"

namespace vrel::runtime::evaluate {

std::filesystem::path default_eval_cache_dir() {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable working directory from throwing; the
  // state directory is then resolved from "." instead.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return config::evaluate_cache_dir(
      config::resolve_vrel_dir(ec ? std::filesystem::path(".") : cwd));
}

base::Result<std::string, EvaluateError> evaluate_from_compiled(
    std::string_view yaml_text, const std::optional<std::filesystem::path>& cache_dir,
    const std::optional<std::filesystem::path>& log_db,
    const std::optional<std::filesystem::path>& log_dir, const duration::Duration& default_timeout,
    const EvalOptions& options, kind::connection::ConcurrencyLimits* limits) {
  auto asset = compile::read_compiled_asset(yaml_text);
  if (!asset.ok()) return base::Err{EvaluateError::parse_compiled_asset(asset.error().to_string())};

  std::optional<log::LogStore> store;
  if (log_db && log_dir) {
    auto opened = log::LogStore::open(*log_db, *log_dir, base::system_clock(), options.stop);
    if (!opened.ok()) return base::Err{EvaluateError::log(opened.error().to_string())};
    store.emplace(std::move(*opened));
  }
  std::unique_ptr<Connection> connection;
  if (asset->connection) {
    auto made = kind::connection::connect(*asset->connection, default_timeout);
    if (!made.ok()) return base::Err{EvaluateError::connection(made.error().to_string())};
    connection = std::move(*made);
  }
  // Declared at function scope so that a permit, once acquired, stays held through the evaluation
  // and the cache write until the function returns.
  kind::connection::ConcurrencyPermit permit;
  if (connection && limits) permit = limits->acquire(*connection);
  auto result = VREL_TRY(evaluate_asset(*asset, connection.get(), default_timeout,
                                        store ? &*store : nullptr, options));

  // Reached only after a successful evaluation; an evaluation error leaves through VREL_TRY above
  // and the cache is not touched.
  storage::LocalCache cache(cache_dir ? *cache_dir : default_eval_cache_dir());
  auto written = cache.write(result);
  if (!written.ok()) return base::Err{EvaluateError::cache(written.error().to_string())};
  return base::json::dump_compact(result::to_json(result));
}

}  // namespace vrel::runtime::evaluate
