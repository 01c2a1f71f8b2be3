// Reading dbt profiles files: what loads, the texts of every failure, output selection and the
// profile listing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/kind/connection/dbt/profiles.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection::dbt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// Each case either loads, and its profiles must match `profiles`, or fails with exactly `error`.
// The first case shows the order is by byte value, so upper case sorts first: profiles A, a, b and
// outputs Z, a, z. Keys other than target and outputs, like `extra`, are dropped from the listing.
TEST(DbtProfilesTest, ParsesProfilesOrFailsWithTheReadersText) {
  struct Case {
    const char* name;
    const char* text;
    // Each entry is a profile's name, its default target and its output names in sorted order.
    std::vector<ProfileInfo> profiles;  // when `error` is empty
    // Defaults to an empty string so that loading cases can leave it out. Only its first character
    // decides which branch the loop takes.
    const char* error = "";
  };
  // A top-level `config` key is skipped, even when it is no mapping. Every failure text starts
  // with the same prefix, then the key path and, where the reader knows it, a line and column.
  const Case cases[] = {
      {"profiles and outputs listed in byte order",
       "b: {target: dev, outputs: {dev: {type: duckdb}}}\n"
       "A: {target: x, outputs: {z: {type: t}, Z: {type: t}, a: {type: t}}}\n"
       "a: {target: prod, outputs: {prod: {type: snowflake}}, extra: ignored}\n",
       {{"A", "x", {"Z", "a", "z"}}, {"a", "prod", {"prod"}}, {"b", "dev", {"dev"}}}},
      {"a global config block is no profile",
       "config:\n  send_anonymous_usage_stats: false\np:\n  target: dev\n  outputs:\n"
       "    dev: {type: duckdb, path: x.db}\n",
       {{"p", "dev", {"dev"}}}},
      {"an empty mapping has no profiles", "{}\n", {}},
      {"a numeric target is text",
       "p: {target: 1, outputs: {'1': {type: duckdb}}}",
       {{"p", "1", {"1"}}}},
      {"outputs keep keys of any value",
       "p:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n      threads: 4\n"
       "      keyfile_json: {a: b}\n      tagged: !custom x\n",
       {{"p", "dev", {"dev"}}}},
      {"an empty file", "", {}, "failed to parse profiles.yml: the file holds no YAML document"},
      {"comments only",
       "# nothing\n",
       {},
       "failed to parse profiles.yml: the file holds no YAML document"},
      {"two documents",
       "p: {target: a, outputs: {}}\n---\nq: {}\n",
       {},
       "failed to parse profiles.yml: the text holds more than one YAML document at line 3 column "
       "1"},
      {"a top level that is no mapping",
       "- a\n",
       {},
       "failed to parse profiles.yml: invalid type: sequence, expected a map"},
      {"a profile that is no mapping",
       "p: text\n",
       {},
       "failed to parse profiles.yml: p: invalid type: string, expected struct RawProfile at line "
       "1 column 4"},
      {"a profile without target",
       "p:\n  outputs: {}\n",
       {},
       "failed to parse profiles.yml: p: missing field `target` at line 2 column 3"},
      {"a profile without outputs",
       "p:\n  target: dev\n",
       {},
       "failed to parse profiles.yml: p: missing field `outputs` at line 2 column 3"},
      {"a repeated target",
       "p:\n  target: a\n  target: b\n  outputs: {}\n",
       {},
       "failed to parse profiles.yml: p: duplicate field `target` at line 3 column 3"},
      {"an output that is no mapping",
       "p:\n  target: a\n  outputs:\n    a: [x]\n",
       {},
       "failed to parse profiles.yml: p.outputs.a: invalid type: sequence, expected struct "
       "AdapterConfig at line 4 column 8"},
      {"an output without type",
       "p:\n  target: a\n  outputs:\n    a:\n      path: x\n",
       {},
       "failed to parse profiles.yml: p.outputs.a: missing field `type` at line 5 column 7"},
      {"a repeated type",
       "p:\n  target: a\n  outputs:\n    a: {type: x, type: y}\n",
       {},
       "failed to parse profiles.yml: p.outputs.a: duplicate field `type` at line 4 column 18"},
      {"a global config block that is wrong is still skipped", "config: [1]\n", {}},
      // Secrets in the wrong place are named by type, never echoed.
      {"a mis-indented password",
       "p:\n  target: dev\n  outputs:\n    dev:\n      type: snowflake\n"
       "    password: hunter2-SECRET-9\n",
       {},
       "failed to parse profiles.yml: p.outputs.password: invalid type: string, expected struct "
       "AdapterConfig at line 6 column 15"},
      {"a top-level token",
       "token: abc-SECRET\n",
       {},
       "failed to parse profiles.yml: token: invalid type: string, expected struct RawProfile at "
       "line 1 column 8"},
      {"a private key given as a number",
       "p:\n  target: dev\n  outputs:\n    private_key: 12345\n",
       {},
       "failed to parse profiles.yml: p.outputs.private_key: invalid type: integer, expected "
       "struct AdapterConfig at line 4 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DbtProfilesFile::parse(c.text);
    // A non-empty expected text means the parse must fail with that kind and text.
    if (*c.error) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().kind, DbtProfileError::Kind::kParse);
      EXPECT_EQ(file.error().to_string(), c.error);
    } else {
      // Streaming the error into the assertion shows the reader's text if a case meant to load
      // fails instead.
      ASSERT_TRUE(file.ok()) << file.error();
      EXPECT_EQ(file->profiles_info(), c.profiles);
    }
  }
}

// Keys of an output other than `type` are kept as YAML values the caller can read as text or
// numbers.
TEST(DbtProfilesTest, OutputsKeepTheirOtherKeysAsYamlValues) {
  auto file = DbtProfilesFile::parse(
      "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: x.db, threads: 4, "
      "path: y.db}\n");
  ASSERT_TRUE(file.ok()) << file.error();
  // The copy is taken before `file` is overwritten, so everything below reads only from the copy.
  DbtProfilesFile copy = *file;
  file = DbtProfilesFile::parse("{}");  // the copy keeps the nodes alive on its own
  // With no target given, the profile's own `target` (dev) picks the output.
  auto output = copy.resolve("p", std::nullopt);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ((*output)->type, "duckdb");
  // `type` is read into its own field, and the repeated `path` counts once, leaving path and
  // threads.
  ASSERT_EQ((*output)->values.size(), 2u);
  EXPECT_EQ((*output)->values.at("path").text(), "y.db");  // the last of a repeated key
  // `threads: 4` is read back as a number here, not as text.
  EXPECT_EQ((*output)->values.at("threads").magnitude(), 4u);
}

// Profile names are matched case-sensitively, so "P" is not found. A target written as a template
// is taken literally: q's default "{{ env_var('T') }}" names no output, but asking for dev
// directly works.
TEST(DbtProfilesTest, ResolveSelectsTheGivenOrDefaultTarget) {
  auto file = DbtProfilesFile::parse(
      "p:\n  target: dev\n  outputs:\n    dev: {type: duckdb}\n    prod: {type: bigquery}\n"
      "q:\n  target: \"{{ env_var('T') }}\"\n  outputs:\n    dev: {type: duckdb}\n");
  ASSERT_TRUE(file.ok()) << file.error();
  struct Case {
    const char* profile;
    std::optional<std::string_view> target;
    const char* type_or_error;
  };
  const Case cases[] = {
      {"p", std::nullopt, "duckdb"},
      {"p", "prod", "bigquery"},
      {"p", "stage", "target 'stage' not found in profile 'p'"},
      {"P", std::nullopt, "profile 'P' not found in profiles.yml"},
      {"q", std::nullopt, "target '{{ env_var('T') }}' not found in profile 'q'"},
      {"q", "dev", "duckdb"},
  };
  for (const Case& c : cases) {
    // The trace reads "profile/target", with "-" when no target is given.
    SCOPED_TRACE(std::string(c.profile) + "/" + std::string(c.target.value_or("-")));
    auto output = file->resolve(c.profile, c.target);
    // Comparing one string covers both outcomes: the adapter type on success, the error text on
    // failure.
    EXPECT_EQ(output.ok() ? (*output)->type : output.error().to_string(), c.type_or_error);
  }
}

TEST(DbtProfilesTest, LoadReportsMissingUnreadableAndNonUtf8Files) {
  TempDir dir;
  // The symlink to this file below checks that links are followed.
  write_file(dir / "ok.yml", "p: {target: a, outputs: {a: {type: duckdb}}}\n");
  // A lone \xe9 byte is not valid UTF-8, so reading the file fails before any YAML parsing.
  write_file(dir / "latin1.yml", "p: {target: \xe9, outputs: {}}\n");
  // A regular file; later a path goes through it as if it were a directory.
  write_file(dir / "file", "");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "ok.yml", dir / "link.yml");
  // The link's relative target is its own name, so resolving it points back at itself and never
  // ends.
  fs::create_symlink("loop", dir / "loop");
  struct Case {
    fs::path path;
    std::string error;  // empty: loads
  };
  // Only the absent path gives the "not found" text. Every other failure reports the path with the
  // system's error text for it.
  const Case cases[] = {
      {dir / "ok.yml", ""},
      {dir / "link.yml", ""},
      {dir / "absent.yml", "profiles.yml not found at " + (dir / "absent.yml").string()},
      // Only "no such file" is a missing file; a path through a file says why.
      {dir / "file" / "profiles.yml",
       "failed to read profiles.yml: " + (dir / "file" / "profiles.yml").string() +
           ": Not a directory"},
      {dir / "loop", "failed to read profiles.yml: " + (dir / "loop").string() +
                         ": Too many levels of symbolic links"},
      {dir / "folder",
       "failed to read profiles.yml: " + (dir / "folder").string() + ": Is a directory"},
      {dir / "latin1.yml", "failed to read profiles.yml: " + (dir / "latin1.yml").string() +
                               ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto file = DbtProfilesFile::load(c.path);
    // Success maps to an empty string, so one expectation checks both loading and failing cases.
    EXPECT_EQ(file.ok() ? std::string() : file.error().to_string(), c.error);
  }
}

TEST(DbtProfilesTest, LoadDefaultReadsBelowHomeOrTheCurrentDirectory) {
  // The test writes real files under the process's HOME and current directory, and removes both at
  // its end.
  const std::string home = getenv("HOME");
  write_file(fs::path(home) / ".dbt" / "profiles.yml", "home: {target: a, outputs: {}}\n");
  write_file(fs::current_path() / ".dbt" / "profiles.yml", "here: {target: a, outputs: {}}\n");

  // With both files present and HOME set, the file under HOME is the one read.
  auto from_home = DbtProfilesFile::load_default();
  ASSERT_TRUE(from_home.ok()) << from_home.error();
  // Only the home file's profile is present, which shows the file in the current directory was not
  // merged in.
  EXPECT_EQ(from_home->profiles().count("home"), 1u);

  // An empty HOME means no home directory is known.
  auto from_here = [] {
    // Running this inside the lambda ties the ScopedEnv's lifetime to this one lookup.
    vrel::testing::ScopedEnv no_home("HOME", "");
    // With no home directory the path is relative, taken from the current directory.
    EXPECT_EQ(default_profiles_path(), fs::path("./.dbt/profiles.yml"));
    return DbtProfilesFile::load_default();
  }();
  ASSERT_TRUE(from_here.ok()) << from_here.error();
  EXPECT_EQ(from_here->profiles().count("here"), 1u);

  // Once both files are gone, the lookup has nothing to fall back on.
  fs::remove_all(fs::path(home) / ".dbt");
  fs::remove_all(fs::current_path() / ".dbt");
  auto missing = DbtProfilesFile::load_default();
  ASSERT_FALSE(missing.ok());
  // HOME is set again here, so the reported path is the one below it.
  EXPECT_EQ(missing.error().to_string(),
            "profiles.yml not found at " + home + "/.dbt/profiles.yml");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::dbt
