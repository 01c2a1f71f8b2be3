#include "fake_dbt.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/temp_dir.h"

namespace vrel::runtime::compile::dbt {

namespace fs = std::filesystem;

namespace {

// The record directory follows HOME as it is at each call, not as it was when recording began.
fs::path record_dir() { return fs::path(std::getenv("HOME")) / "fake-dbt"; }

// std::getline drops each newline, so a final newline adds no empty last element, and a text with
// embedded newlines yields one element per line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Joins with single spaces and shows an empty argument as '' so it stays visible: {"run", "", "x"}
// gives "run '' x".
std::string words(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg.empty() ? "''" : arg;
  }
  return out;
}

}  // namespace

vrel::testing::ScopedEnv use_fake_dbt() {
  return vrel::testing::ScopedEnv::path_with(fs::path(VREL_TOOLS_DIR) / "dbt");
}

std::vector<DbtCall> dbt_calls() {
  // A missing directory means dbt has not run since the last forget, and reads as no calls.
  if (!fs::exists(record_dir())) return {};
  std::vector<DbtCall> calls;
  for (const fs::path& file : vrel::testing::files_with_extension(record_dir(), ".argv")) {
    DbtCall call;
    call.argv = lines_of(vrel::testing::read_file(file));
    fs::path env_file = file;
    env_file.replace_extension(".env");
    for (const std::string& line : lines_of(vrel::testing::read_file(env_file))) {
      const auto equals = line.find('=');
      // The name ends at the first '=', so "A=b=c" maps A to "b=c"; lines with no '=' are skipped.
      if (equals != std::string::npos) call.env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void forget_dbt_calls() { fs::remove_all(record_dir()); }

std::string describe(const std::vector<kind::VrelKind>& resources) {
  std::string out;
  for (const kind::VrelKind& resource : resources) {
    out += fmt::format("{} {}\n", resource.kind(), resource.metadata.name);
    if (const auto* asset = std::get_if<kind::AssetSpec>(&resource.spec)) {
      std::vector<std::string> labels;
      for (const auto& [key, value] : resource.metadata.labels) {
        // A label with an empty value shows as its bare key, others as key=value, all joined with
        // ", ".
        labels.push_back(value.empty() ? key : key + "=" + value);
      }
      if (!labels.empty()) out += fmt::format("  labels: {}\n", fmt::join(labels, ", "));
      if (asset->connection) out += fmt::format("  connection: {}\n", *asset->connection);
      if (!asset->upstreams.empty())
        out += fmt::format("  upstreams: {}\n", fmt::join(asset->upstreams, ", "));
      for (const kind::OnDriftEntry& entry : asset->on_drift) {
        std::vector<std::string> with;
        for (const auto& [key, value] : entry.with) with.push_back(key + "=" + value);
        // The tripled braces print literal braces around the pairs, so with {a=1} the line reads
        // "onDrift: c -> s {a=1}"; with no pairs nothing follows the sync.
        out += fmt::format("  onDrift: {} -> {}{}\n", entry.conditions, entry.sync,
                           with.empty() ? "" : fmt::format(" {{{}}}", fmt::join(with, ", ")));
      }
      // Only a false autoSync is written, so the usual true adds no line.
      if (!asset->auto_sync) out += "  autoSync: false\n";
      if (asset->model_name) out += fmt::format("  modelName: {}\n", *asset->model_name);
    } else if (const auto* conditions = std::get_if<kind::ConditionsSpec>(&resource.spec)) {
      for (const kind::DesiredCondition& condition : conditions->conditions) {
        const auto* command = std::get_if<kind::DesiredCondition::Command>(&condition.value);
        // A condition that is not a command still gets its line, with nothing after the colon.
        out += fmt::format("  {}: {}\n", condition.name(), command ? words(command->run) : "");
      }
    } else if (const auto* sync = std::get_if<kind::SyncSpec>(&resource.spec)) {
      out += fmt::format("  run: {}\n", words(sync->run.args));
    }
  }
  return out;
}

}  // namespace vrel::runtime::compile::dbt
