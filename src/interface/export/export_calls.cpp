/*
 * Wraps runtime::exporting for the module. The dry run and the explicit export first load the
 * working directory's configuration, then run on it, and turn either failure into a CallError
 * carrying the error's display text. Their result lists go through one helper that serializes each
 * element with to_json into a single compact JSON array. try_export loads nothing here and hands
 * back nothing.
 */
#include "interface/export/export_calls.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "runtime/config/load_config.h"
#include "runtime/export/entry_points.h"

namespace vrel::interface::exporting {
namespace {

namespace rt = runtime;

template <class T>
std::string json_array(const std::vector<T>& results) {
  // An ordered_json array keeps the members of each element in the order to_json inserted them
  // rather than sorting them. An empty result list gives "[]".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& result : results) out.push_back(rt::exporting::to_json(result));
  return base::json::dump_compact(out);
}

}  // namespace

base::Result<std::string, CallError> export_dry_run(const std::optional<std::string>& select,
                                                    std::stop_token stop) {
  auto config = rt::config::load_config(".");
  if (!config.ok()) return base::Err{CallError{config.error().to_string()}};
  auto results = rt::exporting::dry_run_for_config(*config, select, std::move(stop));
  if (!results.ok()) return base::Err{CallError{results.error().to_string()}};
  return json_array(*results);
}

base::Result<std::string, CallError> export_logs(const std::optional<std::string>& select,
                                                 const std::filesystem::path& resources_dir,
                                                 std::stop_token stop) {
  auto config = rt::config::load_config(".");
  if (!config.ok()) return base::Err{CallError{config.error().to_string()}};
  auto results =
      rt::exporting::export_for_config(*config, select, resources_dir, {std::move(stop)});
  if (!results.ok()) return base::Err{CallError{results.error().to_string()}};
  return json_array(*results);
}

void try_export(const std::filesystem::path& resources_dir,
                const std::filesystem::path& project_dir, std::stop_token stop) {
  // The current time passed here comes from base::system_clock(), the clock against which the
  // configured export interval is judged.
  rt::exporting::try_export(resources_dir, project_dir, base::system_clock(), {std::move(stop)});
}

}  // namespace vrel::interface::exporting
