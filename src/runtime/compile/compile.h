// compile: a resources directory to the compiled target directory, in the fixed order load,
// Origin expansion, log-export resources, resolution, dbt Cloud job ids, write. Runs on the
// calling thread and keeps nothing between calls; the target is touched only when every step
// before the write succeeded. A stop request ends a running `dbt compile` (with everything dbt
// started) and abandons the dbt Cloud request; the compile then fails before writing, as it does
// at a stop that comes before its write changes the target (write_output).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/config/vrel_config.h"

namespace vrel::runtime::compile {

// `export_config` is the workspace's `export` section; when absent no export resources exist.
// `stop` lets a caller that gives up (Ctrl-C, serve shutting down) end the steps that wait on
// others, and the compile itself until its write changes the target; the failure it then ends
// with is marked CompileError::by_stop(), and no other is.
base::Result<CompileOutput, CompileError> compile(
    const std::filesystem::path& resources_dir, const std::filesystem::path& target_dir,
    const std::optional<config::ExportConfig>& export_config, std::stop_token stop = {});

}  // namespace vrel::runtime::compile
