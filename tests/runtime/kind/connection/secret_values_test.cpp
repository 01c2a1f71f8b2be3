// The readers of files that hold credentials (the dbt Cloud credentials file, Google credentials
// and key files, profiles.yml and the Snowflake account taken from it) never quote a value of
// such a file in an error text: a secret written under the wrong key, or in the wrong shape,
// stays out of every message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/google_auth/credentials.h"
#include "runtime/kind/connection/dbt/profiles.h"
#include "runtime/kind/connection/snowflake/statement.h"
#include "runtime/kind/origin/dbt/cloud/credentials.h"

namespace vrel::runtime::kind::connection {
namespace {

// Shaped to pass where a text, a host name or a number is read, so that only the message
// around it can give it away.
constexpr std::string_view kSecret = "s3cretValue42";
constexpr std::string_view kSecretNumber = "987654321";

template <class T, class E>
std::string error_text(const base::Result<T, E>& result) {
  return result.ok() ? std::string("(no error)") : result.error().to_string();
}

TEST(SecretValuesTest, NoReaderQuotesAValueOfACredentialsFile) {
  const std::string s(kSecret);
  const std::string n(kSecretNumber);
  struct Case {
    const char* name;
    std::function<std::string()> error;
  };
  auto dbt_cloud = [](std::string text) {
    return [text] { return error_text(origin::dbt::cloud::parse_credentials(text)); };
  };
  auto adc = [](std::string text) {
    return [text] { return error_text(base::google_auth::parse_adc_file(text)); };
  };
  auto key_file = [](std::string text) {
    return [text] { return error_text(base::google_auth::parse_service_account_key(text)); };
  };
  auto profiles = [](std::string text) {
    return [text] { return error_text(dbt::DbtProfilesFile::parse(text)); };
  };
  const std::string host = "account-host: cloud.example.com\n";
  const Case cases[] = {
      {"dbt Cloud: token and account id swapped",
       dbt_cloud("account-id: " + s + "\n" + host + "token-value: '1'\n")},
      {"dbt Cloud: token in a URL as the host",
       dbt_cloud("account-id: 1\naccount-host: https://" + s + "@cloud.example.com\n" +
                 "token-value: t\n")},
      {"dbt Cloud: token with a port as the host",
       dbt_cloud("account-id: 1\naccount-host: '" + s + ":443'\ntoken-value: t\n")},
      {"dbt Cloud: the file is the token alone", dbt_cloud(s + "\n")},
      {"Google credentials: the file is one string", adc("\"" + s + "\"")},
      {"Google credentials: the file is one number", adc(n)},
      {"Google credentials: a secret of the wrong type",
       adc(R"({"type":"authorized_user","client_id":"c","client_secret":)" + n +
           R"(,"refresh_token":"r"})")},
      {"key file: the key pasted as one string", key_file("\"-----BEGIN " + s + "\"")},
      {"key file: values in order, the key a number", key_file("[\"e\"," + n + ",\"u\"]")},
      {"key file: the key a number", key_file(R"({"client_email":"e","private_key":)" + n + "}")},
      {"profiles.yml: a password out of place",
       profiles("p:\n  target: dev\n  outputs:\n    password: " + s + "\n")},
      {"profiles.yml: a password as a profile", profiles("p: " + s + "\n")},
      {"Snowflake: a password in a URL as the account",
       [s] { return error_text(snowflake::account_base_url("https://u:" + s + "@acct")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.error();
    EXPECT_NE(text, "(no error)");
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecretNumber), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vrel::runtime::kind::connection
