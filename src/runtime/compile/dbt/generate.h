// dbt Origin expansion, the compile step between loading and resolution: runs `dbt compile` in
// every Origin's project, one after the other on the calling thread, reads each manifest, appends
// the resources generated from it and links sources to models across projects. Also lists the
// Origins' project directories without running dbt. Keeps nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/kind/document.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::compile::dbt {

// One Origin with the dbt settings of the Connection it names. A name that no dbt Connection has
// leaves the profile empty and the rest absent: dbt then reports the problem itself.
struct DbtOriginConfig {
  std::string name;
  std::string project_dir;  // as written, relative to the working directory
  std::string profile;
  std::optional<std::string> target;
  std::optional<std::string> profiles_dir;
  subprocess::EnvMap env;
};

// One configuration per Origin, in resource order; of several dbt Connections of one name the
// last counts.
std::vector<DbtOriginConfig> origin_configs(const std::vector<kind::VrelKind>& resources);

// Runs `dbt compile --project-dir P --profile X [--target T] [--profiles-dir D]` in an
// environment rebuilt from the inherited variables and `env`, and returns the text of
// `P/target/manifest.json`. Waits for dbt without a time limit; a stop request kills dbt and
// fails the call, so a caller that is shutting down is never held. A directory that cannot be a
// path (base::not_a_path) fails the call before dbt starts; dbt's standard error in a failure is
// cut to its end, the two directories shown wherever it repeats them as a message shows a path.
base::Result<std::string, CompileError> load_manifest(
    const std::string& project_dir, const std::string& profile,
    const std::optional<std::string>& target, const std::optional<std::string>& profiles_dir,
    const subprocess::EnvMap& env, std::stop_token stop = {});

// The resources followed by everything the Origins generate, after mesh linking; without an
// Origin the list comes back unchanged and dbt is not started. The first failure ends the call.
// Two Origins whose sources have tests share one skip Sync, and every generated asset name must
// be able to become a file name.
base::Result<std::vector<kind::VrelKind>, CompileError> generate(
    std::vector<kind::VrelKind> resources, std::stop_token stop = {});

// (Origin name, project directory) of every Origin below `resources_dir`, in resource order,
// duplicates kept; the loader's error as it is.
base::Result<std::vector<std::pair<std::string, std::string>>, CompileError> list_origin_dirs(
    const std::filesystem::path& resources_dir);

}  // namespace vrel::runtime::compile::dbt
