#include "interface/evaluate/evaluate_all.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "base/thread/worker_pool.h"
#include "runtime/compile/load.h"
#include "runtime/compile/output.h"
#include "runtime/config/load_config.h"
#include "runtime/duration/duration.h"
#include "runtime/evaluate/dry_run.h"
#include "runtime/evaluate/from_compiled.h"
#include "runtime/kind/connection/concurrency_limits.h"

namespace vrel::interface::evaluate {
namespace {

namespace rt = runtime;
using Outcome = base::Result<nlohmann::json, EvaluateError>;

base::Result<nlohmann::json, EvaluateError> parse_value(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return base::Err{EvaluateError::serialization("the returned JSON text does not parse")};
  }
  return value;
}

Outcome evaluate_one(const std::string& yaml, const std::optional<std::filesystem::path>& cache_dir,
                     const rt::duration::Duration& timeout,
                     rt::kind::connection::ConcurrencyLimits& limits, const std::stop_token& stop) {
  try {
    auto text = VREL_TRY(rt::evaluate::evaluate_from_compiled(
        yaml, cache_dir, std::nullopt, std::nullopt, timeout, {stop, nullptr}, &limits));
    return parse_value(text);
  } catch (const std::exception& e) {
    return base::Err{EvaluateError::serialization(std::string("task join error: ") + e.what())};
  } catch (...) {
    return base::Err{EvaluateError::serialization("task join error: unknown failure")};
  }
}

// One task per asset, at most kMaxWorkerThreads at a time; outcomes in selection order.
// Assets whose connections reach one database take turns as its client allows (one at a time
// for a DuckDB file, whose tool processes lock each other out); the others run side by side.
std::vector<Outcome> run_all(const std::vector<std::pair<std::string, std::string>>& assets,
                             const std::optional<std::filesystem::path>& cache_dir,
                             const rt::duration::Duration& timeout, const std::stop_token& stop) {
  std::vector<std::optional<Outcome>> slots(assets.size());
  rt::kind::connection::ConcurrencyLimits limits;
  {
    // Declared after what its tasks touch: its end runs every task and joins the threads.
    base::thread::WorkerPool pool(base::thread::kMaxWorkerThreads);
    for (std::size_t i = 0; i < assets.size(); ++i) {
      auto task = [&, i] {
        // Stopped before its turn came: not even its connection is opened.
        if (stop.stop_requested()) {
          slots[i] = base::Err{EvaluateError::stopped()};
          return;
        }
        slots[i] = evaluate_one(assets[i].second, cache_dir, timeout, limits, stop);
      };
      // With no thread to be had, the task runs here instead; fewer threads than asked for
      // still finish every task.
      if (!pool.submit(task)) task();
    }
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

}  // namespace

base::Result<std::string, EvaluateError> dry_run_from_compiled(std::string_view yaml_text) {
  auto asset = rt::compile::read_compiled_asset(yaml_text);
  if (!asset.ok()) return base::Err{EvaluateError::parse_compiled_asset(asset.error().to_string())};
  auto preview = rt::evaluate::dry_run_asset(asset->name(), asset->spec.on_drift);
  return base::json::dump_compact(rt::evaluate::to_json(preview));
}

base::Result<std::string, EvaluateError> evaluate_all(
    const std::filesystem::path& target_dir, std::span<const std::string> selectors,
    std::span<const std::string> excludes, const std::optional<std::filesystem::path>& cache_dir,
    bool dry_run, std::stop_token stop) {
  auto assets = rt::compile::load_compiled_assets(target_dir, selectors, excludes, stop);
  if (!assets.ok()) return base::Err{EvaluateError::compile(assets.error().to_string())};

  nlohmann::json array = nlohmann::json::array();
  if (dry_run) {
    for (const auto& [name, yaml] : *assets) {
      auto text = VREL_TRY(dry_run_from_compiled(yaml));
      array.push_back(VREL_TRY(parse_value(text)));
    }
    return base::json::dump_compact(array);
  }

  std::vector<Outcome> outcomes =
      run_all(*assets, cache_dir, rt::config::resolve_default_timeout_value(), stop);
  std::vector<std::pair<std::string, nlohmann::json>> values;
  values.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].ok()) return base::Err{std::move(outcomes[i].error())};
    values.emplace_back((*assets)[i].first, std::move(*outcomes[i]));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, value] : values) array.push_back(std::move(value));
  return base::json::dump_compact(array);
}

}  // namespace vrel::interface::evaluate
