// VrelConfig: the workspace configuration with every default in place. A plain value owned by
// its caller; nothing is cached, each load reads the file again. Share copies between threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/yaml/reader.h"
#include "runtime/config/defaults.h"
#include "runtime/duration/duration.h"

namespace vrel::runtime::config {

using duration::Duration;

// The built-in export interval, "30m".
Duration default_export_interval();

// `<home>/.vrel`, or the relative path ".vrel" when no home directory is known; computed from
// the environment at each call.
std::filesystem::path default_state_dir();

struct BackendConfig {
  // "local", "s3" or "gcs"; any other text is kept and refused by whoever builds the back-end.
  std::string type{kDefaultBackendType};
  std::optional<std::string> prefix;
  std::optional<std::string> bucket;
  std::optional<std::string> region;

  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

struct SlackConfig {
  std::string channel;

  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
};

struct NotifyConfig {
  std::optional<SlackConfig> slack;

  friend bool operator==(const NotifyConfig&, const NotifyConfig&) = default;
};

enum class ExportFormat { kJsonl, kDuckdb };
constexpr std::array<base::yaml::EnumText<ExportFormat>, 2> yaml_enum_texts(ExportFormat) {
  return {{{"jsonl", ExportFormat::kJsonl}, {"duckdb", ExportFormat::kDuckdb}}};
}

struct ExportConfig {
  std::string connection;
  std::string dataset;
  ExportFormat format = ExportFormat::kJsonl;
  Duration interval = default_export_interval();
  std::optional<Duration> timeout;

  friend bool operator==(const ExportConfig&, const ExportConfig&) = default;
};

struct VrelConfig {
  BackendConfig backend;
  NotifyConfig notify;
  // Absent: serve waits for its controllers without limit after Ctrl-C.
  std::optional<uint64_t> termination_grace_period_seconds;
  std::optional<uint64_t> max_controllers;
  uint64_t lock_ttl_seconds = kDefaultLockTtlSeconds;
  uint64_t lock_retry_interval_seconds = kDefaultLockRetryIntervalSeconds;
  uint32_t lock_retry_max_attempts = kDefaultLockRetryMaxAttempts;
  std::optional<uint64_t> max_evaluate_concurrency;
  std::optional<uint64_t> max_sync_concurrency;
  // Used as written: no "~" expansion, a relative path stays relative to the working directory.
  std::filesystem::path vrel_dir = default_state_dir();
  // Absent: the log export is not configured.
  std::optional<ExportConfig> export_config;
  Duration default_timeout = Duration::from_secs(kDefaultTimeoutSeconds);

  // Every default; the same as a value-initialised VrelConfig, spelled out for callers that
  // fall back to it. The state directory is taken from the home directory at this moment.
  static VrelConfig default_config() { return VrelConfig{}; }

  friend bool operator==(const VrelConfig&, const VrelConfig&) = default;
};

}  // namespace vrel::runtime::config
