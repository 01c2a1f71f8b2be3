// The `dbt` program as Origin expansion and the project helpers start it, and how its output
// becomes message text. Plain functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/command.h"

namespace vrel::runtime::compile::dbt {

inline constexpr std::string_view kDbtProgram = "dbt";

// `dbt <args>` with empty standard input and both outputs collected; `env` is the whole
// environment of the child, none for the calling process's own. dbt runs in the process group of
// its own that the runner gives every child: a stop kills what dbt started with it (a launcher's or
// a shim's real dbt, its workers), and the terminal's Ctrl-C reaches the caller, which stops dbt,
// rather than dbt, which would end as if its compile had failed.
base::process::Command dbt_command(std::vector<std::string> args,
                                   std::optional<std::map<std::string, std::string>> env);

// `<command> --project-dir P --profile X`, then `--target T` when there is a target: the
// arguments every dbt command about one project starts with.
std::vector<std::string> project_args(std::string_view command, const std::string& project_dir,
                                      const std::string& profile,
                                      const std::optional<std::string>& target);

// Raw output as an error shows it: decoded as UTF-8 (invalid sequences replaced), without white
// space at either end, with the directories dbt was given shown as paths are and cut to its end
// (base::quote_output).
std::string error_output(std::string_view bytes, const std::vector<std::string_view>& handed);

// Null when a directory given to a dbt command (its --project-dir, its --profiles-dir) may be a
// path, else what it holds instead, named by `field` ("projectDir holds a text of 2000 bytes
// where a path belongs"). Such a text is most likely a key or a token: it is never handed to
// dbt, whose command line anyone on the machine can read.
std::optional<std::string> directory_fault(std::string_view field, const std::string& directory);

}  // namespace vrel::runtime::compile::dbt
