// ls: the listing of a compiled target (LsOutput), read from the compiled asset files alone:
// never the resource files, never a warehouse. Each call reads afresh and keeps nothing; any
// thread.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "runtime/compile/error/error.h"

namespace vrel::interface::ls {

struct LsOnDriftEntry {
  // The names of the Conditions and Sync resources the entry came from.
  std::string conditions;
  std::string sync;
};

struct LsAsset {
  // The name the compiled target stores the asset under.
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> upstreams;
  bool auto_sync = true;
  std::vector<LsOnDriftEntry> on_drift;
};

struct LsConnection {
  std::string name;
};

struct LsConditions {
  std::string name;
  std::vector<std::string> condition_names;
};

struct LsSync {
  std::string name;
};

// A section that was not asked for is empty.
struct LsOutput {
  std::vector<LsAsset> assets;
  std::vector<LsConnection> connections;
  std::vector<LsConditions> conditions;
  std::vector<LsSync> syncs;
};

// A compiled asset document that does not read; carries the YAML reader's message.
struct CompiledAssetParse {
  std::string message;
};

struct LsError {
  std::variant<runtime::compile::CompileError, CompiledAssetParse> cause;

  // The CompileError's own text, or "failed to parse compiled asset: {}".
  std::string to_string() const;
};

// The kinds are matched without regard to case against "asset", "connection", "conditions" and
// "sync"; the first that matches none fails before anything is read, named as written. No kinds
// means every section. Every compiled asset is read and parsed whichever sections are wanted,
// under the target's lock: a compile that writes the target is waited for until `stop`.
base::Result<LsOutput, LsError> ls(const std::filesystem::path& target_dir,
                                   std::span<const std::string> kinds, std::stop_token stop = {});

// Keys in declared order; `labels` and `upstreams` of an asset left out when empty.
nlohmann::ordered_json to_json(const LsOutput& output);

}  // namespace vrel::interface::ls
