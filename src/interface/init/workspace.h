// init_workspace: creates the resources directory and the state directory of a new workspace
// with its `config.yaml`, log database and watermarks directory. Safe to run again: what exists
// is left as it is. Touches only the given directories; call from one thread per workspace.
#pragma once

#include <filesystem>
#include <stop_token>

#include "base/result.h"
#include "interface/init/init_error.h"

namespace vrel::interface::init {

// What `<state>/config.yaml` is created with: a local back-end.
inline constexpr std::string_view kInitialConfig = "backend:\n  type: local\n";

// Creates `<base_dir>/resources` and `state_dir`, writes `config.yaml` when nothing is at its
// path, creates `logs.db` with its tables and the `watermarks` directory. When the database is
// new, the `*.json` watermarks left in `watermarks` are removed first (they would skip rows of
// the new database); the interval marker stays. The first failure ends the call; nothing done
// before it is undone. The database waits for another process's write to it until `stop`.
base::Result<void, InitError> init_workspace(const std::filesystem::path& base_dir,
                                             const std::filesystem::path& state_dir,
                                             std::stop_token stop = {});

}  // namespace vrel::interface::init
