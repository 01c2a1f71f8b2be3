// The credentials file: where it is read from, each check in its fixed order with its text, YAML
// numbers read as text and values kept untrimmed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/kind/origin/dbt/cloud/credentials.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::origin::dbt::cloud {
namespace {
namespace VREL_UNITY_ID {

using vrel::testing::ScopedEnv;
using vrel::testing::TempDir;
using vrel::testing::write_file;

// One credentials text and what parsing it must give; the three value fields hold the result
// expected on success, and their defaults match the shared host and token lines, so a case lists
// them only when its file differs.
struct Case {
  std::string name;
  std::string text;
  // The error text, or empty when the file is valid.
  std::string error;
  // Stays "123" for the "valid" row because the quoted '123' is read as the same text.
  std::string account_id = "123";
  std::string account_host = "cloud.example.com";
  std::string token = "secret-token";
};

TEST(ParseCredentials, ChecksEveryRuleInOrder) {
  // Shared host and token lines, appended after the id line so most cases vary that one line.
  const std::string host = "account-host: cloud.example.com\n";
  const std::string token = "token-value: secret-token\n";
  const std::string missing_id = "missing required field 'account-id' in credentials file";
  const std::string bad_id = "account-id must be numeric (digits only)";
  const std::string bad_host =
      "account-host must be a plain hostname (letters, digits, dots, hyphens)";
  // Order shows in the results. "bad id before bad host" has a bad id, a bad host and no token,
  // yet reports only the id, so account-id is checked first. Empty and null ids report the field
  // as missing rather than non-numeric, so emptiness is checked before digits.
  const Case cases[] = {
      {"valid", "account-id: '123'\n" + host + token, ""},
      {"number read as text", "account-id: 12345\n" + host + token, "", "12345"},
      {"leading zeros kept", "account-id: 00123\n" + host + token, "", "00123"},
      {"keys in any order", token + host + "account-id: 123\nother: [1]\n", ""},
      {"values not trimmed", "account-id: 1\naccount-host: a\ntoken-value: '  tok '\n", "", "1",
       "a", "  tok "},
      {"dots and hyphens anywhere", "account-id: 1\naccount-host: .a..b--.\n" + token, "", "1",
       ".a..b--."},
      {"letters in id", "account-id: 12a\n" + host + token, bad_id},
      {"negative id", "account-id: -5\n" + host + token, bad_id},
      {"leading space", "account-id: ' 12'\n" + host + token, bad_id},
      {"empty id", "account-id: ''\n" + host + token, missing_id},
      {"null id", "account-id: ~\n" + host + token, missing_id},
      {"no keys at all", "other: 1\n", missing_id},
      {"empty file", "", missing_id},
      {"bad id before bad host", "account-id: x\naccount-host: a_b\n", bad_id},
      {"missing host", "account-id: 1\n" + token,
       "missing required field 'account-host' in credentials file"},
      {"scheme", "account-id: 1\naccount-host: https://cloud.example.com\n" + token, bad_host},
      {"port", "account-id: 1\naccount-host: 'cloud.example.com:8443'\n" + token, bad_host},
      {"path", "account-id: 1\naccount-host: cloud.example.com/x\n" + token, bad_host},
      {"user part", "account-id: 1\naccount-host: me@cloud.example.com\n" + token, bad_host},
      {"underscore", "account-id: 1\naccount-host: a_b\n" + token, bad_host},
      {"space", "account-id: 1\naccount-host: 'a b'\n" + token, bad_host},
      {"non-ASCII letter", "account-id: 1\naccount-host: clöud.com\n" + token, bad_host},
      {"empty token", "account-id: 1\naccount-host: h\ntoken-value: ''\n",
       "missing required field 'token-value' in credentials file"},
      {"missing token", "account-id: 1\naccount-host: h\n",
       "missing required field 'token-value' in credentials file"},
      {"key twice", "account-id: 1\naccount-id: 2\n",
       "failed to parse credentials file: duplicate field `account-id` at line 2 column 1"},
      {"not a mapping", "- 1\n",
       "failed to parse credentials file: invalid type: sequence, expected struct "
       "RawCredentials"},
      {"map as a value", "account-id: {a: 1}\n",
       "failed to parse credentials file: account-id: invalid type: map, expected a string at "
       "line 1 column 13"},
  };
  // An ASSERT failure returns from the whole test, so cases after a failing one do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_credentials(c.text);
    // An empty error marks a case that must parse, and its three values are then compared exactly.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->account_id, c.account_id);
      EXPECT_EQ(result->account_host, c.account_host);
      EXPECT_EQ(result->token, c.token);
    } else {
      ASSERT_FALSE(result.ok());
      // The whole message is compared through to_string, so any change to the wording of a check
      // breaks this test.
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

// Each text fails at the YAML level and must report kParseFile without echoing any scalar it met.
// The last line pins the exact wording for a bare scalar.
TEST(ParseCredentials, SyntaxFaultsAndStrayScalarsNeverQuoteTheFile) {
  // A token pasted without its key, or a line missing its colon, must not end up in a message.
  for (const std::string text :
       {"secret-token\n", "token-value secret-token\n", "account-id: 1\ntoken-value secret-token\n",
        "account-id: [secret-token\n"}) {
    SCOPED_TRACE(text);
    auto result = parse_credentials(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, DbtCloudError::Kind::kParseFile);
    EXPECT_EQ(result.error().to_string().find("secret-token"), std::string::npos) << result.error();
  }
  EXPECT_EQ(parse_credentials("secret-token\n").error().to_string(),
            "failed to parse credentials file: invalid type: a scalar value, expected struct "
            "RawCredentials");
}

// The unquoted 7 comes back as the text "7", as the first read_token test checks.
constexpr std::string_view kValid =
    "account-id: 7\naccount-host: cloud.example.com\ntoken-value: t\n";

TEST(ReadToken, ReadsTheFileItIsGiven) {
  TempDir dir;
  // Written to a fresh temporary directory and read back through an absolute path.
  write_file(dir / "creds.yml", kValid);
  auto result = read_token((dir / "creds.yml").string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->account_id, "7");

  // A relative path is relative to the working directory.
  write_file("relative.yml", kValid);
  EXPECT_TRUE(read_token("relative.yml").ok());
}

TEST(ReadToken, FailuresNameThePathAsGiven) {
  TempDir dir;
  // The 0xFF byte is not valid UTF-8. This fails while the file is read, so it is reported as a
  // read failure rather than a parse failure.
  write_file(dir / "bad.yml", "account-id: 1\naccount-host: h\ntoken-value: \xff\n");
  // A directory with a YAML-like name, so the name alone does not make it readable.
  std::filesystem::create_directories(dir / "folder.yml");
  const std::string missing = (dir / "missing.yml").string();
  const std::string folder = (dir / "folder.yml").string();
  const std::string bad = (dir / "bad.yml").string();
  // Each message is the fixed prefix, the path exactly as passed, then the system's reason.
  EXPECT_EQ(read_token(missing).error().to_string(),
            "failed to read credentials file: " + missing + ": No such file or directory");
  EXPECT_EQ(read_token(folder).error().to_string(),
            "failed to read credentials file: " + folder + ": Is a directory");
  EXPECT_EQ(read_token(bad).error().to_string(),
            "failed to read credentials file: " + bad + ": stream did not contain valid UTF-8");
  // The message keeps the tilde form as given rather than the expanded path.
  EXPECT_EQ(read_token("~/.dbt/dbt_cloud.yml").error().to_string(),
            "failed to read credentials file: ~/.dbt/dbt_cloud.yml: No such file or directory");
}

TEST(ReadToken, TildeStandsForTheHomeDirectory) {
  TempDir home;
  write_file(home / ".dbt/dbt_cloud.yml", kValid);
  {
    // HOME points at the temporary directory only within this block.
    ScopedEnv h("HOME", home.path().string());
    // credentials_path replaces the leading "~/" with HOME and keeps the rest of the path.
    EXPECT_EQ(credentials_path("~/.dbt/dbt_cloud.yml"), home.path() / ".dbt/dbt_cloud.yml");
    EXPECT_TRUE(read_token("~/.dbt/dbt_cloud.yml").ok());
  }
  {
    // With no home directory the tilde stands for the working directory.
    ScopedEnv h("HOME", "");
    // An empty HOME turns "~/x.yml" into "./x.yml".
    EXPECT_EQ(credentials_path("~/x.yml"), std::filesystem::path("./x.yml"));
  }
  // Only a leading "~/" is expanded.
  EXPECT_EQ(credentials_path("~x.yml"), std::filesystem::path("~x.yml"));
  // These two calls sit outside both HOME blocks, and the result cannot depend on HOME because
  // nothing is expanded.
  EXPECT_EQ(credentials_path("a/~/x.yml"), std::filesystem::path("a/~/x.yml"));
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::origin::dbt::cloud
