/*
 * Expands dbt Origins. origin_configs pairs each Origin with the dbt settings of the Connection it
 * names, load_manifest runs `dbt compile` for one project and reads its manifest text, and
 * generate runs that for each Origin in turn, parses all manifests, appends the generated
 * resources after the loaded ones, links sources to models and checks the generated asset names.
 * list_origin_dirs loads resources and reuses origin_configs without running dbt. The stop token
 * given to generate reaches every dbt run, and each call works only on values it owns.
 */
#include "runtime/compile/dbt/generate.h"

#include <iterator>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/process/child.h"
#include "base/quote.h"
#include "runtime/compile/dbt/command.h"
#include "runtime/compile/file_errors.h"
#include "runtime/compile/load.h"
#include "runtime/kind/metadata.h"
#include "runtime/kind/origin/dbt/generate.h"
#include "runtime/kind/origin/dbt/manifest.h"
#include "runtime/kind/origin/dbt/mesh.h"

namespace vrel::runtime::compile::dbt {

namespace fs = std::filesystem;
namespace origin = kind::origin::dbt;
using base::Err;
using base::Result;

namespace {

CompileError expansion_error(std::string message) {
  return CompileError(OriginExpansion{std::move(message)});
}

std::string process_error_text(const base::process::ProcessError& error) {
  // A nonzero OS error code is shown with its system text and code; without one the process error
  // describes itself.
  return error.os_error != 0 ? base::os_error_text_with_code(error.os_error) : error.to_string();
}

// Every generated asset name becomes a file name in the compiled target, and nothing in a
// manifest guarantees that it can.
Result<void, CompileError> check_generated_names(const std::vector<kind::VrelKind>& resources,
                                                 const std::set<std::string>& generated) {
  // Names are compared, not origins: a loaded asset that shares a generated name is checked too.
  // The first name that fails validation ends the check.
  for (const kind::VrelKind& resource : resources) {
    if (!std::holds_alternative<kind::AssetSpec>(resource.spec)) continue;
    const std::string& name = resource.metadata.name;
    if (!generated.contains(name)) continue;
    // Validated with the same rules as the name of a written Asset.
    if (auto valid = kind::validate_metadata_name("Asset", name); !valid.ok()) {
      return Err{expansion_error(fmt::format("generated asset name {} cannot be used: {}",
                                             base::quote_found(name, base::Marks::kSingle),
                                             valid.error().to_string()))};
    }
  }
  return {};
}

}  // namespace

std::vector<DbtOriginConfig> origin_configs(const std::vector<kind::VrelKind>& resources) {
  // insert_or_assign makes the last dbt Connection of a name the one used; the stored pointers
  // stay valid because `resources` is not changed during this call.
  std::map<std::string, const kind::ConnectionSpec::Dbt*> connections;
  for (const kind::VrelKind& resource : resources) {
    const auto* spec = std::get_if<kind::ConnectionSpec>(&resource.spec);
    if (spec == nullptr) continue;
    // Connections of other kinds are not recorded, so an Origin naming one gets the same empty
    // settings as an Origin naming none.
    if (const auto* dbt = std::get_if<kind::ConnectionSpec::Dbt>(&spec->value)) {
      connections.insert_or_assign(resource.metadata.name, dbt);
    }
  }
  std::vector<DbtOriginConfig> configs;
  for (const kind::VrelKind& resource : resources) {
    const auto* spec = std::get_if<kind::OriginSpec>(&resource.spec);
    if (spec == nullptr) continue;
    const kind::OriginSpec::Dbt& origin = spec->dbt();
    DbtOriginConfig config;
    config.name = resource.metadata.name;
    config.project_dir = origin.project_dir;
    config.env = origin.env;
    // With no match the profile stays empty and target and profilesDir stay absent.
    if (auto found = connections.find(origin.connection); found != connections.end()) {
      config.profile = found->second->profile;
      config.target = found->second->target;
      config.profiles_dir = found->second->profiles_dir;
    }
    configs.push_back(std::move(config));
  }
  return configs;
}

Result<std::string, CompileError> load_manifest(const std::string& project_dir,
                                                const std::string& profile,
                                                const std::optional<std::string>& target,
                                                const std::optional<std::string>& profiles_dir,
                                                const subprocess::EnvMap& env,
                                                std::stop_token stop) {
  // Before anything else: a key or a token written as a directory never reaches dbt.
  auto fault = directory_fault("projectDir", project_dir);
  // profilesDir is checked only when projectDir passed, so the message names at most one fault.
  if (!fault && profiles_dir) fault = directory_fault("profilesDir", *profiles_dir);
  if (fault) return Err{expansion_error(fmt::format("dbt compile was not started: {}", *fault))};
  std::vector<std::string> args = project_args("compile", project_dir, profile, target);
  if (profiles_dir) {
    args.emplace_back("--profiles-dir");
    args.push_back(*profiles_dir);
  }
  // The child's environment is built from the inherited variables and the Origin's `env`; if that
  // fails, dbt is never started.
  auto child_env = subprocess::build_subprocess_env(&env);
  if (!child_env.ok()) {
    return Err{
        expansion_error(fmt::format("env resolution error: {}", child_env.error().to_string()))};
  }
  base::process::WaitOptions wait;
  wait.bound.stop = std::move(stop);
  // A stop request kills dbt instead of waiting for it to exit.
  wait.on_give_up = base::process::GiveUp::kKill;
  auto output =
      base::process::run(dbt_command(std::move(args), std::move(child_env).value()), wait);
  if (!output.ok()) {
    // The stopped mark is what lets the caller tell a stop from every other failure.
    if (output.error().kind == base::process::ProcessErrorKind::kCancelled) {
      return Err{
          CompileError::stopped(expansion_error("dbt compile was stopped before it finished"))};
    }
    return Err{expansion_error(
        fmt::format("failed to execute dbt: {}", process_error_text(output.error())))};
  }
  if (!output->status.success()) {
    // Both directories are handed to error_output so that every repetition of them in dbt's text
    // is shown as a path.
    std::vector<std::string_view> handed = {project_dir};
    if (profiles_dir) handed.emplace_back(*profiles_dir);
    return Err{
        expansion_error(fmt::format("dbt compile exited with {}: {}", output->status.to_string(),
                                    error_output(output->err, handed)))};
  }
  // Read only after dbt exited successfully, from the fixed `target/manifest.json` below the
  // project directory as written, so a relative directory resolves against the working directory.
  const fs::path path = fs::path(project_dir) / "target/manifest.json";
  auto text = read_input_text(path);
  if (!text.ok()) {
    const InputError& error = text.error();
    // A non-empty refusal is reported as it stands; otherwise the message names the path and the
    // read's reason.
    if (!error.refusal.empty()) return Err{CompileError::io(error.refusal)};
    return Err{CompileError::io(
        fmt::format("failed to read {}: {}", base::shown_path(path), error.reason))};
  }
  return std::move(text).value();
}

Result<std::vector<kind::VrelKind>, CompileError> generate(std::vector<kind::VrelKind> resources,
                                                           std::stop_token stop) {
  const std::vector<DbtOriginConfig> configs = origin_configs(resources);
  // Without an Origin, nothing below runs, including dbt.
  if (configs.empty()) return resources;

  // One dbt run per Origin, in order; a later Origin of the same name replaces the text.
  std::map<std::string, std::string> texts;
  // VREL_TRY returns on the first failing run, so later Origins are not run. Two Origins named "a"
  // mean two dbt runs, and texts["a"] holds the second one's manifest.
  for (const DbtOriginConfig& config : configs) {
    texts.insert_or_assign(config.name,
                           VREL_TRY(load_manifest(config.project_dir, config.profile, config.target,
                                                  config.profiles_dir, config.env, stop)));
  }
  // Points into `configs`, which outlives every use here; for a repeated name the last
  // configuration wins, matching the text kept above.
  std::map<std::string, const DbtOriginConfig*> config_by_name;
  for (const DbtOriginConfig& config : configs)
    config_by_name.insert_or_assign(config.name, &config);

  // Every manifest is read before anything is generated.
  std::vector<std::pair<std::string, const kind::OriginSpec*>> origins;
  std::map<std::string, origin::DbtManifest> manifests;
  for (const kind::VrelKind& resource : resources) {
    const auto* spec = std::get_if<kind::OriginSpec>(&resource.spec);
    if (spec == nullptr) continue;
    const std::string& name = resource.metadata.name;
    origins.emplace_back(name, spec);
    // Each name's manifest is parsed once, but every Origin of that name still enters `origins`
    // and generates from it.
    if (manifests.contains(name)) continue;
    auto text = texts.find(name);
    // Every Origin name is normally in `texts`; a missing one fails as a ManifestParse error
    // naming the Origin.
    if (text == texts.end()) {
      return Err{CompileError(ManifestParse{fmt::format(
          "no manifest found for Origin {}", base::quote_found(name, base::Marks::kSingle))})};
    }
    auto manifest = origin::read_manifest(text->second);
    if (!manifest.ok()) return Err{CompileError(ManifestParse{manifest.error().to_string()})};
    manifests.emplace(name, std::move(manifest).value());
  }

  // Generated apart and appended at the end: `origins` points into the loaded list.
  std::vector<kind::VrelKind> generated;
  std::set<std::string> generated_assets;
  bool has_skip_sync = false;
  for (const auto& [name, spec] : origins) {
    const DbtOriginConfig& config = *config_by_name.at(name);
    const origin::DbtSettings settings{config.profiles_dir, config.profile, config.target};
    for (kind::VrelKind& resource :
         origin::manifest_to_resources(manifests.at(name), *spec, name, settings)) {
      if (std::holds_alternative<kind::AssetSpec>(resource.spec)) {
        generated_assets.insert(resource.metadata.name);
      }
      // Every Origin whose sources have tests makes the same no-op Sync; one is enough.
      if (resource.metadata.name == origin::kSkipSyncName &&
          std::holds_alternative<kind::SyncSpec>(resource.spec)) {
        // Only a Sync of that name is deduplicated; a resource of another kind with the name is
        // kept.
        if (has_skip_sync) continue;
        has_skip_sync = true;
      }
      generated.push_back(std::move(resource));
    }
  }
  // Generated resources follow every loaded one, in Origin order and, within an Origin, in the
  // order manifest_to_resources produced them.
  resources.reserve(resources.size() + generated.size());
  std::move(generated.begin(), generated.end(), std::back_inserter(resources));

  // Linking receives the full list and every parsed manifest; its failure ends the call.
  std::vector<kind::VrelKind> linked =
      VREL_TRY(origin::link_sources_to_models(std::move(resources), manifests));
  // Checked on the linked list, which is the one returned.
  VREL_TRY_VOID(check_generated_names(linked, generated_assets));
  return linked;
}

Result<std::vector<std::pair<std::string, std::string>>, CompileError> list_origin_dirs(
    const fs::path& resources_dir) {
  // A load failure is returned as the loader reported it.
  std::vector<kind::VrelKind> resources = VREL_TRY(load_resources(resources_dir));
  std::vector<std::pair<std::string, std::string>> dirs;
  // origin_configs returns a fresh vector, so its fields can be moved out.
  for (DbtOriginConfig& config : origin_configs(resources)) {
    dirs.emplace_back(std::move(config.name), std::move(config.project_dir));
  }
  return dirs;
}

}  // namespace vrel::runtime::compile::dbt
