#include "runtime/config/load_config.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "base/yaml/parser.h"
#include "base/yaml/reader.h"
#include "runtime/duration/duration_yaml.h"

namespace vrel::runtime::config {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

// ---- Readers of the sections. Direct mode: any scalar is its text, and an empty value after a
// section's key (`backend:`) reads as an empty mapping, so only `~`/`null` is refused there.

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, BackendConfig& b) {
  return c.read_record("struct BackendConfig", [&](yaml::Fields& f) {
    f.field("type", b.type);
    f.field("prefix", b.prefix);
    f.field("bucket", b.bucket);
    f.field("region", b.region);
  });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, SlackConfig& s) {
  return c.read_record("struct SlackConfig",
                       [&](yaml::Fields& f) { f.required("channel", s.channel); });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, NotifyConfig& n) {
  return c.read_record("struct NotifyConfig", [&](yaml::Fields& f) { f.field("slack", n.slack); });
}

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, ExportConfig& e) {
  return c.read_record("struct ExportConfig", [&](yaml::Fields& f) {
    f.required("connection", e.connection);
    f.required("dataset", e.dataset);
    f.field("format", e.format);
    f.field("interval", e.interval);
    f.field("timeout", e.timeout);
  });
}

// The state directory, taken as the text of any scalar. The record reader binds fields by their
// own type and has no reader for std::filesystem::path, so the path is reached through this. An
// empty text names no directory (every state file would land in the working directory), and one
// holding a NUL character would be cut there by every file call, so both are refused before any
// caller builds a path from them.
struct PathField {
  std::filesystem::path& out;
};

Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, PathField& field) {
  std::string_view text = VREL_TRY(c.text("a string"));
  if (text.empty()) return Err{c.fail("invalid value: an empty path, expected a directory")};
  if (text.find('\0') != std::string_view::npos) {
    return Err{c.fail("invalid value: a path holding a NUL character, expected a directory")};
  }
  field.out = std::filesystem::path(std::string(text));
  return {};
}

namespace {

// A lock that expires the moment it is taken admits a second holder at once.
Result<void, yaml::Error> read_lock_ttl(const yaml::Cursor& c, uint64_t& out) {
  VREL_TRY_VOID(yaml::read_yaml(c, out));
  if (out == 0) {
    return Err{
        c.fail("invalid value: integer `0`, expected a lock time-to-live of at least 1 "
               "second")};
  }
  return {};
}

// Without a single attempt serve never takes the lock, so it never syncs and only records skips.
Result<void, yaml::Error> read_lock_attempts(const yaml::Cursor& c, uint32_t& out) {
  VREL_TRY_VOID(yaml::read_yaml(c, out));
  if (out == 0) {
    return Err{c.fail("invalid value: integer `0`, expected at least 1 lock attempt")};
  }
  return {};
}

// A limit of none at a time lets serve start evaluations or syncs never, without a word.
Result<void, yaml::Error> read_concurrency(const yaml::Cursor& c, uint64_t& out) {
  VREL_TRY_VOID(yaml::read_yaml(c, out));
  if (out == 0) return Err{c.fail("invalid value: integer `0`, expected a limit of at least 1")};
  return {};
}

Result<void, yaml::Error> read_config(const yaml::Cursor& c, VrelConfig& v) {
  PathField vrel_dir{v.vrel_dir};
  return c.read_record("struct VrelConfig", [&](yaml::Fields& f) {
    f.field("backend", v.backend);
    f.field("notify", v.notify);
    f.field("terminationGracePeriodSeconds", v.termination_grace_period_seconds);
    f.field("maxControllers", v.max_controllers);
    f.field("lockTtlSeconds", v.lock_ttl_seconds, read_lock_ttl);
    f.field("lockRetryIntervalSeconds", v.lock_retry_interval_seconds);
    f.field("lockRetryMaxAttempts", v.lock_retry_max_attempts, read_lock_attempts);
    f.field("maxEvaluateConcurrency", v.max_evaluate_concurrency, read_concurrency);
    f.field("maxSyncConcurrency", v.max_sync_concurrency, read_concurrency);
    f.field("vrelDir", vrel_dir);
    f.field("export", v.export_config);
    f.field("defaultTimeout", v.default_timeout);
  });
}

enum class ReadOutcome { kRead, kMissing };

// Reads the whole file; a missing file is no failure.
ConfigResult<ReadOutcome> read_whole_file(const std::filesystem::path& path, std::string& out) {
  auto read = base::read_file(path);
  if (!read.ok()) {
    if (read.error().error_number == ENOENT) return ReadOutcome::kMissing;
    return Err{ConfigError::io(read.error().text())};
  }
  out = std::move(read).value();
  return ReadOutcome::kRead;
}

}  // namespace

ConfigResult<VrelConfig> parse_config(std::string_view text) {
  auto document = yaml::parse_single_document(text);
  if (!document.ok()) return Err{ConfigError::yaml(document.error().to_string())};
  VrelConfig config;
  auto read = read_config(yaml::Cursor::direct(document->root()), config);
  if (!read.ok()) return Err{ConfigError::yaml(read.error().to_string())};
  return config;
}

ConfigResult<VrelConfig> load_config(const std::filesystem::path& dir) {
  std::string text;
  const std::filesystem::path path = dir / kConfigFileName;
  ReadOutcome outcome = VREL_TRY(read_whole_file(path, text));
  if (outcome == ReadOutcome::kMissing) return VrelConfig::default_config();
  // The YAML reader would refuse it too, but as a syntax fault; a file in another encoding is
  // a reading problem, not a YAML one.
  if (auto bad = base::find_invalid_utf8(text)) {
    return Err{
        ConfigError::io(fmt::format("{}: invalid UTF-8 at byte {}", base::shown_path(path), *bad))};
  }
  return parse_config(text);
}

namespace {

constexpr std::string_view kLogTarget = "vrel_core::runtime::config";

// Every fallback is warned about: a file that fails to load would otherwise send state to the
// default directory unseen while other calls refuse the same file.
void warn_fallback(const std::filesystem::path& dir, const ConfigError& error,
                   std::string_view using_what) {
  base::log_warn(kLogTarget, fmt::format("failed to load configuration, using {}", using_what),
                 {{"path", base::shown_path(dir / kConfigFileName)}, {"e", error.to_string()}});
}

}  // namespace

std::filesystem::path resolve_vrel_dir(const std::filesystem::path& dir) {
  auto config = load_config(dir);
  if (!config.ok()) {
    std::filesystem::path fallback = default_state_dir();
    warn_fallback(dir, config.error(),
                  fmt::format("the state directory {}", base::shown_path(fallback)));
    return fallback;
  }
  return std::move(config->vrel_dir);
}

std::filesystem::path evaluate_cache_dir(const std::filesystem::path& state_dir) {
  return state_dir / "cache" / "evaluate";
}

duration::Duration resolve_default_timeout_value() {
  auto config = load_config(".");
  if (!config.ok()) {
    duration::Duration fallback = VrelConfig::default_config().default_timeout;
    warn_fallback(".", config.error(), "the default timeout of 1h");
    return fallback;
  }
  return config->default_timeout;
}

}  // namespace vrel::runtime::config
