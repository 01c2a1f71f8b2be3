// The `spec` section of a Sync resource: up to three steps (pre, run, post), each one command run
// as a child process. Plain values, copied whole; read, validated and written on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/duration/duration.h"
#include "runtime/kind/error/error.h"
#include "runtime/subprocess/env.h"

namespace vrel::runtime::kind {

using duration::Duration;

enum class StepType { kCommand };
constexpr std::array<base::yaml::EnumText<StepType>, 1> yaml_enum_texts(StepType) {
  return {{{"Command", StepType::kCommand}}};
}

struct SyncStep {
  StepType type = StepType::kCommand;
  // The program, then its arguments; passed one by one, never through a shell.
  std::vector<std::string> args;
  subprocess::EnvMap env;
  std::optional<std::string> identity;
  std::optional<Duration> timeout;

  // Fails with InvalidSpec("Sync", ...) for empty `args` or an invalid `env` key; `stage` is
  // "pre", "run" or "post" and names the step in the message.
  base::Result<void, KindError> validate(std::string_view stage) const;
  // type, args, env (always, possibly empty), then identity and timeout when present.
  void serialize(base::yaml::Writer& w) const;

  bool operator==(const SyncStep&) const = default;
};

struct SyncSpec {
  std::optional<SyncStep> pre;
  SyncStep run;
  std::optional<SyncStep> post;
  std::optional<std::string> identity;
  // The limit of every step without a timeout of its own.
  std::optional<Duration> timeout;

  // The steps in stage order (pre when present, run, post when present); the first failure.
  base::Result<void, KindError> validate() const;
  // pre and post written as null when absent; identity and timeout only when present.
  void serialize(base::yaml::Writer& w) const;

  bool operator==(const SyncSpec&) const = default;
};

// Both modes: tagged for the `spec` of a Sync document, direct for the `sync` of a compiled
// onDrift entry.
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, SyncStep& out);
base::Result<void, base::yaml::Error> read_yaml(const base::yaml::Cursor& c, SyncSpec& out);
void write_yaml(base::yaml::Writer& w, const SyncStep& step);
void write_yaml(base::yaml::Writer& w, const SyncSpec& spec);

}  // namespace vrel::runtime::kind
