/*
 * Checks how configuration text becomes a VrelConfig and how the helpers around a project's
 * vrel.yaml behave. A table-driven test feeds each text to parse_config. It compares either the
 * whole error text, or the parsed value against default_config() after the case's expect function
 * has edited it, so each case states only the fields it changes. Other tests pin the defaults,
 * load_config on missing, empty, unreadable and broken files, and the fallbacks of
 * resolve_vrel_dir and resolve_default_timeout_value, which log a warning and return defaults
 * instead of failing. Several tests depend on process state: HOME, the working directory's
 * vrel.yaml and the installed log capture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/config/load_config.h"
#include "support/hostile_paths.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::config {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::TempDir;
using testing::write_file;

// Unwraps with value(), so it is meant only for literals known to parse. The expected Duration
// keeps the same text the parser keeps, which matters because a Duration's text takes part in its
// equality, as the duration tests show.
Duration dur(std::string_view text) { return Duration::parse(text).value(); }

// Sets every known key to a non-default value and also carries unknownKey and somethingElse, which
// the full case expects to be dropped without error. It is shared by the parse table and the
// file-loading test.
constexpr const char* kFull = R"(backend:
  type: s3
  prefix: team/a
  bucket: vrel-state
  region: eu-west-1
  unknownKey: ignored
notify:
  slack:
    channel: "#data-alerts"
terminationGracePeriodSeconds: 30
maxControllers: 8
lockTtlSeconds: 600
lockRetryIntervalSeconds: 60
lockRetryMaxAttempts: 5
maxEvaluateConcurrency: 4
maxSyncConcurrency: 2
vrelDir: /var/lib/vrel
export:
  connection: warehouse
  dataset: vrel_logs
  format: duckdb
  interval: 1h
  timeout: 10m
defaultTimeout: 90s
somethingElse: [1, 2]
)";

// One row of the parse table. A row is a failure case exactly when error is non-empty, so leaving
// error at its empty default means success is expected.
struct Case {
  std::string name;
  std::string text;
  // Turns the default configuration into the expected one; unused when `error` is set.
  std::function<void(VrelConfig&)> expect;
  // Full error text, including the "yaml parse error: " prefix and the 1-based line and column of
  // the offending value, compared by string equality.
  std::string error = {};
};

// Unknown keys and keys differing in case are ignored. A null or empty value means absent only for
// optional sections and fields, and errors point at the value, not the key. For example, in
// "export: {}" the mapping starts after the 8 characters "export: ", so the error reports column
// 9.
TEST(ParseConfig, ReadsTextsIntoConfigOrExactError) {
  // Leaves the defaults untouched, for texts that must parse to exactly default_config().
  const auto same = [](VrelConfig&) {};
  const Case cases[] = {
      {"empty text", "", same},
      {"comments only", "# nothing here\n", same},
      {"document start only", "---\n", same},
      {"key differing in case is ignored", "LockTtlSeconds: 10\n", same},
      {"full", kFull,
       [](VrelConfig& c) {
         // BackendConfig's brace order is type, prefix, bucket, region, as the row {"azure",
         // nullopt, "b", nullopt} for "{type: azure, bucket: b}" confirms.
         c.backend = {"s3", "team/a", "vrel-state", "eu-west-1"};
         c.notify.slack = SlackConfig{"#data-alerts"};
         c.termination_grace_period_seconds = 30;
         c.max_controllers = 8;
         c.lock_ttl_seconds = 600;
         c.lock_retry_interval_seconds = 60;
         c.lock_retry_max_attempts = 5;
         c.max_evaluate_concurrency = 4;
         c.max_sync_concurrency = 2;
         c.vrel_dir = "/var/lib/vrel";
         // ExportConfig's brace order is connection, dataset, format, interval, timeout. Interval
         // and timeout are built through dur so that their texts "1h" and "10m" match the texts
         // the parser keeps.
         c.export_config =
             ExportConfig{"warehouse", "vrel_logs", ExportFormat::kDuckdb, dur("1h"), dur("10m")};
         // The expected timeout keeps the text "90s", not a reformatted "1m 30s", because texts
         // take part in the comparison.
         c.default_timeout = dur("90s");
       }},
      {"duplicate key",
       "lockTtlSeconds: 10\nlockTtlSeconds: 20\n",
       {},
       "yaml parse error: duplicate field `lockTtlSeconds` at line 2 column 1"},
      {"duplicate key in a section",
       "backend:\n  type: s3\n  type: gcs\n",
       {},
       "yaml parse error: backend: duplicate field `type` at line 3 column 3"},
      // Export: required keys in declaration order, then the defaults.
      {"export without required keys",
       "export: {}\n",
       {},
       "yaml parse error: export: missing field `connection` at line 1 column 9"},
      {"export without dataset",
       "export:\n  connection: wh\n",
       {},
       "yaml parse error: export: missing field `dataset` at line 2 column 3"},
      {"export defaults", "export:\n  dataset: d\n  connection: wh\n",
       [](VrelConfig& c) {
         // An absent format becomes kJsonl and an absent interval the 30m default export interval,
         // while an absent timeout stays nullopt.
         c.export_config = ExportConfig{"wh", "d", ExportFormat::kJsonl, dur("30m"), std::nullopt};
       }},
      {"export null is absent", "export: ~\n", same},
      {"export empty value is absent", "export:\n", same},
      {"export format outside its values",
       "export:\n  connection: a\n  dataset: b\n  format: csv\n",
       {},
       "yaml parse error: export.format: unknown variant `csv`, expected `jsonl` or `duckdb` "
       "at line 4 column 11"},
      {"export format is case-sensitive",
       "export: {connection: a, dataset: b, format: JSONL}\n",
       {},
       "yaml parse error: export.format: unknown variant `JSONL`, expected `jsonl` or "
       "`duckdb` at line 1 column 45"},
      {"export interval unreadable",
       "export: {connection: a, dataset: b, interval: 5}\n",
       {},
       "yaml parse error: export.interval: time unit needed, for example 5sec or 5ms at line 1 "
       "column 47"},
      {"export section not a mapping",
       "export: daily\n",
       {},
       "yaml parse error: export: invalid type: string \"daily\", expected struct ExportConfig at "
       "line 1 column 9"},
      // Notify and Slack.
      {"notify empty mapping", "notify: {}\n", same},
      {"notify empty value", "notify:\n", same},
      {"slack null", "notify:\n  slack: ~\n", same},
      {"slack empty value", "notify:\n  slack:\n", same},
      {"slack empty mapping",
       "notify:\n  slack: {}\n",
       {},
       "yaml parse error: notify.slack: missing field `channel` at line 2 column 10"},
      {"notify null",
       "notify: ~\n",
       {},
       "yaml parse error: notify: invalid type: unit value, expected struct NotifyConfig at line 1 "
       "column 9"},
      {"slack not a mapping",
       "notify:\n  slack: [a]\n",
       {},
       "yaml parse error: notify.slack: invalid type: sequence, expected struct SlackConfig at "
       "line 2 column 10"},
      // A webhook URL written in place of the section is a secret: named by its kind alone.
      {"slack a webhook URL",
       "notify:\n  slack: https://hooks.slack.com/services/T0/B0/s3cretHook42\n",
       {},
       "yaml parse error: notify.slack: invalid type: string, expected struct SlackConfig at "
       "line 2 column 10"},
      // Backend.
      {"backend empty value", "backend:\n", same},
      {"backend null",
       "backend: ~\n",
       {},
       "yaml parse error: backend: invalid type: unit value, expected struct BackendConfig at line "
       "1 column 10"},
      {"backend spelled null",
       "backend: null\n",
       {},
       "yaml parse error: backend: invalid type: unit value, expected struct BackendConfig at line "
       "1 column 10"},
      {"backend unknown type loads", "backend: {type: azure, bucket: b}\n",
       [](VrelConfig& c) {
         c.backend = {"azure", std::nullopt, "b", std::nullopt};
       }},
      {"backend optional texts null", "backend: {prefix: ~, region: null}\n", same},
      // State directory: used as written.
      {"relative vrelDir", "vrelDir: state/dir\n", [](VrelConfig& c) { c.vrel_dir = "state/dir"; }},
      {"vrelDir tilde is a relative path", "vrelDir: ~\n", [](VrelConfig& c) { c.vrel_dir = "~"; }},
      {"vrelDir tilde prefix not expanded", "vrelDir: ~/state\n",
       [](VrelConfig& c) { c.vrel_dir = "~/state"; }},
      // A path that names nothing, or that every file call would cut short, is never used.
      {"vrelDir empty value",
       "vrelDir:\n",
       {},
       "yaml parse error: vrelDir: invalid value: an empty path, expected a directory at line 1 "
       "column 9"},
      {"vrelDir empty text",
       "vrelDir: ''\n",
       {},
       "yaml parse error: vrelDir: invalid value: an empty path, expected a directory at line 1 "
       "column 10"},
      {"vrelDir holding a NUL",
       "vrelDir: \"st\\0ate\"\n",
       {},
       "yaml parse error: vrelDir: invalid value: a path holding a NUL character, expected a "
       "directory at line 1 column 10"},
      {"vrelDir number is its text", "vrelDir: 42\n", [](VrelConfig& c) { c.vrel_dir = "42"; }},
      {"vrelDir list",
       "vrelDir: [a]\n",
       {},
       "yaml parse error: vrelDir: invalid type: sequence, expected a string at line 1 column 10"},
      // Integers: width and sign.
      {"u32 upper bound", "lockRetryMaxAttempts: 4294967295\n",
       [](VrelConfig& c) { c.lock_retry_max_attempts = 4294967295u; }},
      {"u32 one above",
       "lockRetryMaxAttempts: 4294967296\n",
       {},
       "yaml parse error: lockRetryMaxAttempts: invalid value: integer `4294967296`, expected u32 "
       "at line 1 column 23"},
      {"u64 upper bound", "lockTtlSeconds: 18446744073709551615\n",
       [](VrelConfig& c) { c.lock_ttl_seconds = 18446744073709551615u; }},
      {"lock ttl of one second", "lockTtlSeconds: 1\n",
       [](VrelConfig& c) { c.lock_ttl_seconds = 1; }},
      {"lock ttl of zero would admit two holders",
       "lockTtlSeconds: 0\n",
       {},
       "yaml parse error: lockTtlSeconds: invalid value: integer `0`, expected a lock "
       "time-to-live of at least 1 second at line 1 column 17"},
      {"no lock attempt would never sync",
       "lockRetryMaxAttempts: 0\n",
       {},
       "yaml parse error: lockRetryMaxAttempts: invalid value: integer `0`, expected at least 1 "
       "lock attempt at line 1 column 23"},
      {"one lock attempt", "lockRetryMaxAttempts: 1\n",
       [](VrelConfig& c) { c.lock_retry_max_attempts = 1; }},
      {"negative",
       "lockRetryIntervalSeconds: -1\n",
       {},
       "yaml parse error: lockRetryIntervalSeconds: invalid value: integer `-1`, expected u64 at "
       "line 1 column 27"},
      {"quoted number is a text",
       "lockTtlSeconds: \"60\"\n",
       {},
       "yaml parse error: lockTtlSeconds: invalid type: string \"60\", expected u64 at line 1 "
       "column 17"},
      {"defaulted integer refuses null",
       "lockTtlSeconds: ~\n",
       {},
       "yaml parse error: lockTtlSeconds: invalid type: unit value, expected u64 at line 1 column "
       "17"},
      {"optional integers null are absent",
       "maxControllers: ~\nmaxSyncConcurrency:\nterminationGracePeriodSeconds: null\n", same},
      {"no evaluation at a time would never evaluate",
       "maxEvaluateConcurrency: 0\n",
       {},
       "yaml parse error: maxEvaluateConcurrency: invalid value: integer `0`, expected a limit of "
       "at least 1 at line 1 column 25"},
      {"no sync at a time would never sync",
       "maxSyncConcurrency: 0\n",
       {},
       "yaml parse error: maxSyncConcurrency: invalid value: integer `0`, expected a limit of at "
       "least 1 at line 1 column 21"},
      {"optional integer negative",
       "maxEvaluateConcurrency: -3\n",
       {},
       "yaml parse error: maxEvaluateConcurrency: invalid value: integer `-3`, expected u64 at "
       "line 1 column 25"},
      // Default timeout: any scalar is its duration text.
      {"unquoted 3600 timeout",
       "defaultTimeout: 3600\n",
       {},
       "yaml parse error: defaultTimeout: time unit needed, for example 3600sec or 3600ms at line "
       "1 column 17"},
      {"quoted and unquoted 1h", "defaultTimeout: '1h'\n",
       [](VrelConfig& c) { c.default_timeout = dur("1h"); }},
      {"timeout text kept", "defaultTimeout: 1h 30m\n",
       [](VrelConfig& c) { c.default_timeout = dur("1h 30m"); }},
      {"empty timeout",
       "defaultTimeout:\n",
       {},
       "yaml parse error: defaultTimeout: value was empty at line 1 column 16"},
      // Document shape.
      {"top-level list",
       "- a\n- b\n",
       {},
       "yaml parse error: invalid type: sequence, expected struct VrelConfig"},
      {"top-level null",
       "~\n",
       {},
       "yaml parse error: invalid type: unit value, expected struct VrelConfig"},
      {"top-level text",
       "lockTtlSeconds 10\n",
       {},
       "yaml parse error: invalid type: string \"lockTtlSeconds 10\", expected struct VrelConfig"},
      {"second document",
       "lockTtlSeconds: 10\n---\nlockTtlSeconds: 20\n",
       {},
       "yaml parse error: the text holds more than one YAML document at line 3 column 1"},
  };
  for (const Case& c : cases) {
    // Names the failing row in any assertion message from this iteration.
    SCOPED_TRACE(c.name);
    auto got = parse_config(c.text);
    // A non-empty error selects the failure path. The continue matters because expect is empty on
    // these rows and must not be called.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    // Streams the error into the failure message, so an unexpected rejection shows its text.
    ASSERT_TRUE(got.ok()) << got.error();
    // Unset keys must keep their defaults, so the expectation is the defaults plus only this row's
    // edits.
    VrelConfig want = VrelConfig::default_config();
    c.expect(want);
    EXPECT_EQ(*got, want);
  }
}

// Malformed YAML syntax, as opposed to a wrong type or value, still reports kind kYaml. Only the
// prefix is checked, so the syntax message itself is not pinned here.
TEST(ParseConfig, BrokenYamlIsAYamlError) {
  auto got = parse_config("backend: [unclosed\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ConfigError::Kind::kYaml);
  EXPECT_TRUE(got.error().to_string().starts_with("yaml parse error: ")) << got.error();
}

// Pins each default. vrel_dir is HOME joined with .vrel, read from the environment when
// default_config runs. The 30m export interval is exposed through its own function because the
// export section itself defaults to absent.
TEST(Defaults, EveryDefault) {
  VrelConfig c = VrelConfig::default_config();
  EXPECT_EQ(c.backend, (BackendConfig{"local", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.notify.slack, std::nullopt);
  EXPECT_EQ(c.lock_ttl_seconds, 3600u);
  EXPECT_EQ(c.lock_retry_interval_seconds, 900u);
  EXPECT_EQ(c.lock_retry_max_attempts, 3u);
  EXPECT_EQ(c.termination_grace_period_seconds, std::nullopt);
  EXPECT_EQ(c.max_controllers, std::nullopt);
  EXPECT_EQ(c.max_evaluate_concurrency, std::nullopt);
  EXPECT_EQ(c.max_sync_concurrency, std::nullopt);
  EXPECT_EQ(c.export_config, std::nullopt);
  EXPECT_EQ(c.default_timeout.text(), "1h");
  EXPECT_EQ(c.default_timeout.secs(), 3600u);
  EXPECT_EQ(c.vrel_dir, std::filesystem::path(getenv("HOME")) / ".vrel");
  EXPECT_EQ(default_export_interval().text(), "30m");
  EXPECT_EQ(default_export_interval().secs(), 1800u);
}

// HOME is read on each call rather than once. Changing it inside a scope changes default_state_dir
// and resolve_vrel_dir right away, and an empty HOME gives the relative path .vrel.
TEST(Defaults, StateDirectoryFollowsHomeAtEachCall) {
  TempDir project;
  {
    testing::ScopedEnv home("HOME", "/elsewhere/home");
    EXPECT_EQ(default_state_dir(), "/elsewhere/home/.vrel");
    // The project directory holds no vrel.yaml, so resolve_vrel_dir returns the default state
    // directory.
    EXPECT_EQ(resolve_vrel_dir(project.path()), "/elsewhere/home/.vrel");
  }
  {
    testing::ScopedEnv home("HOME", "");  // no home directory known
    EXPECT_EQ(default_state_dir(), ".vrel");
    EXPECT_EQ(VrelConfig::default_config().vrel_dir, ".vrel");
    EXPECT_EQ(resolve_vrel_dir(project.path()), ".vrel");
  }
}

// A missing file and a zero-byte file both load as default_config(), not as errors.
TEST(LoadConfig, MissingAndEmptyFilesGiveDefaults) {
  TempDir project;
  auto missing = load_config(project.path());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, VrelConfig::default_config());

  // load_config reads the file named vrel.yaml inside the directory it is given.
  write_file(project / "vrel.yaml", "");
  auto empty = load_config(project.path());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, VrelConfig::default_config());
}

TEST(LoadConfig, ReadsTheFile) {
  TempDir project;
  write_file(project / "vrel.yaml", kFull);
  auto got = load_config(project.path());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->backend.type, "s3");
  EXPECT_EQ(got->default_timeout, dur("90s"));
  // resolve_vrel_dir reads the same file, so the vrelDir from kFull is returned as written.
  EXPECT_EQ(resolve_vrel_dir(project.path()), "/var/lib/vrel");
}

// Every failure to read the file as UTF-8 text is reported as "io error: <path>: <reason>", with
// the operating system's text or the offending byte offset. In each case resolve_vrel_dir falls
// back to the default state directory.
TEST(LoadConfig, UnreadableFileIsAnIoError) {
  TempDir project;
  // A directory named vrel.yaml makes reading fail with "Is a directory".
  std::filesystem::create_directories(project / "is_dir" / "vrel.yaml");
  // A regular file used as the project directory makes the path below it fail with "Not a
  // directory".
  write_file(project / "not_a_dir", "x");
  // The offset counts bytes from the start of the file: "vrelDir: caf" is 12 bytes, so the
  // rejected byte sits at offset 12.
  write_file(project / "latin1" / "vrel.yaml", "vrelDir: caf\xe9\n");
  // "vrelDir: " is 9 bytes, so the rejected sequence starts at offset 9.
  write_file(project / "overlong" / "vrel.yaml", "vrelDir: \xc0\xaf\n");
  std::filesystem::create_directories(project / "socket");
  // Opening a socket file fails with the "No such device or address" text expected below.
  vrel::testing::make_socket(project / "socket" / "vrel.yaml");
  // Builds the expected message from the same path join that load_config is given, so the path
  // text matches exactly.
  auto named = [&](const char* dir, const std::string& text) {
    return "io error: " + (project / dir / "vrel.yaml").string() + ": " + text;
  };
  const struct {
    std::string dir;
    std::string error;
  } cases[] = {
      {"is_dir", named("is_dir", "Is a directory")},
      {"not_a_dir", named("not_a_dir", "Not a directory")},
      {"latin1", named("latin1", "invalid UTF-8 at byte 12")},
      {"overlong", named("overlong", "invalid UTF-8 at byte 9")},
      {"socket", named("socket", "No such device or address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto got = load_config(project / c.dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), c.error);
    // A read failure leaves resolve_vrel_dir on the default instead of passing the error on.
    EXPECT_EQ(resolve_vrel_dir(project / c.dir), default_state_dir());
  }
}

// A YAML syntax error in the file makes load_config fail with kind kYaml, while resolve_vrel_dir
// still returns the default state directory.
TEST(LoadConfig, BrokenFileFailsWhileHelpersFallBack) {
  TempDir project;
  write_file(project / "vrel.yaml", "vrelDir: x\n  : [\n");
  auto got = load_config(project.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ConfigError::Kind::kYaml);
  EXPECT_EQ(resolve_vrel_dir(project.path()), default_state_dir());
}

// Callers that fall back (evaluate_all, propose_sync) would otherwise put their state in the
// default directory without a word, while asset_status and serve refuse the same file.
TEST(LoadConfig, EveryFallbackIsWarnedAboutWithTheFileAndTheError) {
  TempDir project;
  // Drains records logged earlier, so only this test's records are compared below.
  vrel::testing::LogCapture::installed().take();
  // A missing file is the defaults, not a failure.
  EXPECT_EQ(resolve_vrel_dir(project.path()), default_state_dir());
  // 3600 seconds is the 1h default timeout, used here because the working directory has no
  // vrel.yaml.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(3600));
  // Nothing is logged when the file is simply missing.
  EXPECT_TRUE(vrel::testing::LogCapture::installed().take().empty());

  // Breaks both files at once. The project's file has an unclosed sequence and the working
  // directory's file has an unreadable duration, so each helper falls back for its own reason.
  write_file(project / "vrel.yaml", "vrelDir: [\n");
  write_file("vrel.yaml", "defaultTimeout: x\n");
  // The error texts come from load_config itself so the warnings can be compared with them. The
  // expected list holds only the two helper warnings, so these load_config calls add no record.
  const std::string project_error = load_config(project.path()).error().to_string();
  const std::string cwd_error = load_config(".").error().to_string();
  EXPECT_EQ(resolve_vrel_dir(project.path()), default_state_dir());
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(3600));
  // Renders each record as target, level name and message with fields, so the comparison covers
  // the target, the level, the path and the error together.
  std::vector<std::string> lines;
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines.push_back(e.target + " " + std::string(base::log_level_name(e.level)) + ": " +
                    e.message_with_fields());
  }
  // One warn record per fallback, in call order. Each names the value used instead and carries the
  // file as path= and the load error as e=. The working directory's file appears as ./vrel.yaml.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "vrel_core::runtime::config warn: failed to load configuration, using the state "
                "directory " +
                    default_state_dir().string() + " path=" + (project / "vrel.yaml").string() +
                    " e=" + project_error,
                "vrel_core::runtime::config warn: failed to load configuration, using the default "
                "timeout of 1h path=./vrel.yaml e=" +
                    cwd_error}));
  // Removes the working-directory file so later tests find no vrel.yaml there.
  std::filesystem::remove("vrel.yaml");
}

// resolve_default_timeout_value reads the working directory's file, which the test main made ours.
TEST(ResolveDefaultTimeout, ReadsTheCurrentDirectoryEachTime) {
  // A relative path, so it resolves against the working directory that
  // resolve_default_timeout_value reads.
  const std::filesystem::path file = "vrel.yaml";
  // No file yet, so the 1h default applies.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(3600));

  write_file(file, "defaultTimeout: 1m 30s\n");
  // The new file is seen on the next call, so nothing is kept between calls: "1m 30s" is 60 + 30 =
  // 90 seconds.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(90));

  write_file(file, "defaultTimeout: 250ms\n");
  // 250ms is 250,000,000 nanoseconds.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), nanoseconds(250'000'000));

  write_file(file, "defaultTimeout: [\n");
  // Broken YAML falls back to the 1h default.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(3600));

  write_file(file, "defaultTimeout: 3600\n");
  // A bare number has no unit and is refused, so this 3600 seconds is the fallback, not the file's
  // value.
  EXPECT_EQ(resolve_default_timeout_value().to_nanos_saturating(), seconds(3600));

  // Leaves the working directory without a vrel.yaml for the tests that follow.
  std::filesystem::remove(file);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::config
