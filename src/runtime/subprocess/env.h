// Builds the environment of a child process that runs a resource's command: the inherited
// variables of the running process, then the resource's env map with ${NAME} expanded. Pure
// apart from reading the process environment; any thread (the environment must not be changed
// concurrently by setenv, as for every reader of it).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/subprocess/env_error.h"

namespace vrel::runtime::subprocess {

// Variable name to value. Kept sorted so that everything written from one (compiled assets,
// argv/envp arrays) comes out the same on every run.
using EnvMap = std::map<std::string, std::string>;

// The variables copied unchanged from the running process, in lookup order.
inline constexpr std::string_view kInheritedVariables[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};

// `[A-Za-z_][A-Za-z0-9_]*` over ASCII.
bool is_valid_env_name(std::string_view name);

// The whole environment of the running process, read now. Entries without '=' are skipped; a
// name that occurs twice keeps its first value (what getenv sees). Bytes are kept as they are.
EnvMap read_parent_env();

// Adds `env` (absent or empty: nothing) to `out`, each value with its ${NAME} references
// replaced from `parent`; an entry replaces one of the same name. On failure `out` may hold
// some of the entries: callers drop it.
base::Result<void, SubprocessEnvError> overlay_env(EnvMap& out, const EnvMap* env,
                                                   const EnvMap& parent);

// The inherited variables that `parent` holds, then `base_env` as it is (no expansion), then `env`
// expanded against `parent`. `base_env` keys must be valid names too, since they reach the child.
base::Result<EnvMap, SubprocessEnvError> build_subprocess_env_from(const EnvMap& parent,
                                                                   const EnvMap* base_env,
                                                                   const EnvMap* env);

// The same against the running process's environment, read afresh at every call.
base::Result<EnvMap, SubprocessEnvError> build_subprocess_env(const EnvMap* env);
base::Result<EnvMap, SubprocessEnvError> build_subprocess_env(const EnvMap* base_env,
                                                              const EnvMap* env);

}  // namespace vrel::runtime::subprocess
