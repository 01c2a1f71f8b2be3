/*
 * Builds the child-process description for `dbt` and its shared argument lists, and turns dbt's
 * raw output and unusable directory texts into message text for the callers' errors.
 */
#include "runtime/compile/dbt/command.h"

#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "runtime/duration/unicode_space.h"

namespace vrel::runtime::compile::dbt {

base::process::Command dbt_command(std::vector<std::string> args,
                                   std::optional<std::map<std::string, std::string>> env) {
  base::process::Command command;
  command.program = std::string(kDbtProgram);
  command.args = std::move(args);
  command.env = std::move(env);
  // Standard input is empty, so any prompt from dbt reads end of input instead of waiting on the
  // caller's terminal.
  command.stdin_mode = base::process::Stdio::kNull;
  command.stdout_mode = base::process::Stdio::kPipe;
  command.stderr_mode = base::process::Stdio::kPipe;
  return command;
}

std::vector<std::string> project_args(std::string_view command, const std::string& project_dir,
                                      const std::string& profile,
                                      const std::optional<std::string>& target) {
  std::vector<std::string> args = {std::string(command), "--project-dir", project_dir, "--profile",
                                   profile};
  // Without a target, no `--target` is passed and dbt picks the profile's default target.
  if (target) {
    args.emplace_back("--target");
    args.push_back(*target);
  }
  return args;
}

// Decoding comes first so that trimming and quoting work on valid UTF-8 text.
std::string error_output(std::string_view bytes, const std::vector<std::string_view>& handed) {
  return base::quote_output(duration::trim_unicode_space(base::decode_utf8_lossy(bytes)), handed);
}

std::optional<std::string> directory_fault(std::string_view field, const std::string& directory) {
  // not_a_path yields what the text holds when it cannot be a path; no result means the directory
  // may be handed to dbt.
  auto kind = base::not_a_path(directory);
  if (!kind) return std::nullopt;
  return fmt::format("{} holds {}", field, *kind);
}

}  // namespace vrel::runtime::compile::dbt
