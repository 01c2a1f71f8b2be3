// Where a BigQuery operation's token comes from, the two grants as the token endpoint sees them,
// and every failure text on the way.
#include "runtime/kind/connection/bigquery/access_token.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/kind/connection/bigquery/bigquery_fixture.h"
#include "support/scoped_env.h"

namespace vrel::runtime::kind::connection::bigquery {
namespace {
namespace VREL_UNITY_ID {

using Reply = vrel::testing::FakeBigQueryServer::Reply;
using vrel::testing::ScopedEnv;
using EnvMap = std::map<std::string, std::string>;

// Checks how a BigQuery access token is obtained. Identity values expand ${NAME} references from
// the process environment. The credentials source is taken from the identity's
// GOOGLE_APPLICATION_CREDENTIALS, then the configured key file, then the default credentials file
// under HOME. The chosen source becomes either a signed JWT-bearer grant or a refresh-token grant
// at the fake token endpoint. The fake records grants apart from API requests, so tests can show
// that a failed grant stops any API call.
TEST(IdentityValueTest, ReferencesExpandFromTheProcessEnvironment) {
  const ScopedEnv a("VREL_BQ_A", "alpha");
  // The single byte 0xff is not valid UTF-8, and the cases below show such a value is reported
  // exactly as an unset variable is.
  const ScopedEnv bad("VREL_BQ_BAD", "\xff");
  // Passing nullopt leaves VREL_BQ_UNSET without a value for this test, which the unset case
  // relies on.
  const ScopedEnv unset("VREL_BQ_UNSET", std::nullopt);
  struct Case {
    const char* value;
    const char* expected;  // the expansion, or the error text
  };
  // A '$' starts a reference only when '{' follows, so "a$b", a lone "$" and a trailing "$}" pass
  // through unchanged. In "$${VREL_BQ_A}" the first '$' is literal and the rest expands, giving
  // "$alpha". An empty name and a name holding '=' are looked up like any other and reported as
  // not set.
  const Case cases[] = {
      {"${HOME}/creds.json", nullptr},
      {"a$b", "a$b"},
      {"$", "$"},
      {"$${VREL_BQ_A}", "$alpha"},
      {"${VREL_BQ_A}${VREL_BQ_A}-$}", "alphaalpha-$}"},
      {"/tmp/${DIR",
       "authentication failed: unterminated '${' in identity env template: /tmp/${DIR"},
      {"${VREL_BQ_UNSET}/x",
       "authentication failed: environment variable 'VREL_BQ_UNSET' referenced by identity is not "
       "set"},
      {"${}", "authentication failed: environment variable '' referenced by identity is not set"},
      {"${VREL_BQ_BAD}",
       "authentication failed: environment variable 'VREL_BQ_BAD' referenced by identity is not "
       "set"},
      {"${A=B}",
       "authentication failed: environment variable 'A=B' referenced by identity is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto expanded = expand_identity_value(c.value);
    // A null expectation stands for the live HOME value, since the first case depends on the
    // machine's environment.
    const std::string expected =
        c.expected ? c.expected : std::string(std::getenv("HOME")) + "/creds.json";
    // Folding the value and the error text into one string lets each case, good or bad, be checked
    // by one comparison.
    EXPECT_EQ(expanded.ok() ? *expanded : expanded.error().to_string(), expected);
  }
}

class AccessTokenTest : public BigQueryTest {
 protected:
  // Prefixing failures with "error: " keeps a failure text from ever equalling a token such as
  // "tok-1".
  std::string token(BigQueryConfig config, std::optional<EnvMap> identity = std::nullopt) {
    auto got = access_token(config, identity, {});
    return got.ok() ? *got : "error: " + got.error().to_string();
  }
  BigQueryConfig config(std::optional<std::string> keyfile) {
    return BigQueryConfig{"p", "d", std::move(keyfile), std::nullopt, std::nullopt};
  }
};

TEST_F(AccessTokenTest, ServiceAccountKeyFileSignsAnAssertion) {
  // The fake numbers tokens by grant, so "tok-1" shows this was the first grant.
  EXPECT_EQ(token(config(write_key_file())), "tok-1");
  const auto grants = server_.grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].fields.at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  // The signature is verified against the public half of the program's test key, which the fixture
  // registered with the fake.
  EXPECT_TRUE(grants[0].signature_ok);
  EXPECT_EQ(grants[0].jwt_header, R"({"alg":"RS256","typ":"JWT"})");
  // ordered_json keeps members in the order they were written, so the key list below checks the
  // claim order, not just the set of claims.
  auto claims = nlohmann::ordered_json::parse(grants[0].jwt_claims);
  std::vector<std::string> keys;
  for (const auto& [key, value] : claims.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "scope", "aud", "exp", "iat"}));
  EXPECT_EQ(claims["iss"], "loader@proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/bigquery");
  EXPECT_EQ(claims["aud"], server_.url() + "/token");
  // The assertion is valid for 3600 seconds from its issue time.
  EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 3600u);
}

TEST_F(AccessTokenTest, CredentialsAreChosenInOrder) {
  const std::string user_file = (dir_ / "user.json").string();
  vrel::testing::write_file(user_file, R"({"type":"authorized_user","client_id":"cid",)"
                                       R"("client_secret":"sec","refresh_token":"ref"})");
  // A home of this test's own, so the default credentials file it writes goes with the test.
  const ScopedEnv home("HOME", (dir_ / "home").string());
  const std::string adc =
      (dir_ / "home/.config/gcloud/application_default_credentials.json").string();
  // Lets the identity below name the temporary directory through ${VREL_BQ_DIR}, so the path also
  // goes through expansion.
  const ScopedEnv bq_dir("VREL_BQ_DIR", dir_.path().string());

  // The identity's file wins over a key file, which is then not even read.
  EXPECT_EQ(
      token(config((dir_ / "missing.json").string()),
            EnvMap{{"OTHER", "x"}, {"GOOGLE_APPLICATION_CREDENTIALS", "${VREL_BQ_DIR}/user.json"}}),
      "tok-1");
  // An authorized_user file leads to a refresh-token grant carrying the file's client id, secret
  // and refresh token, with no signed assertion.
  auto grants = server_.grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].fields,
            (std::map<std::string, std::string>{{"client_id", "cid"},
                                                {"client_secret", "sec"},
                                                {"refresh_token", "ref"},
                                                {"grant_type", "refresh_token"}}));

  // Other identity keys change nothing: without a key file the default file is read.
  EXPECT_EQ(
      token(config(std::nullopt), EnvMap{{"OTHER", "x"}}),
      "error: authentication failed: cannot read ADC file: " + adc + ": No such file or directory");
  vrel::testing::write_file(adc, vrel::testing::read_file(user_file));
  EXPECT_EQ(token(config(std::nullopt)), "tok-2");
  // A service-account credentials file signs with its own key and token_uri.
  vrel::testing::write_file(adc, vrel::testing::read_file(write_key_file()));
  EXPECT_EQ(token(config(std::nullopt)), "tok-3");
  // The third grant comes from the service-account default file and must carry a valid signature,
  // just as a key file's grant does.
  EXPECT_TRUE(server_.grants()[2].signature_ok);
}

TEST_F(AccessTokenTest, FailuresCarryTheirTexts) {
  // An authorized_user document used as a key file lacks client_email, so the key-file parser
  // rejects it.
  vrel::testing::write_file(dir_ / "user_as_key.json",
                            R"({"type":"authorized_user","client_id":"a","client_secret":"b",)"
                            R"("refresh_token":"c"})");
  vrel::testing::write_file(dir_ / "external.json", R"({"type":"external_account"})");
  // This is well-formed JSON whose private_key is not a key, so only loading the key fails.
  nlohmann::json bad_key = {
      {"client_email", "e"}, {"private_key", "not a key"}, {"token_uri", server_.url() + "/token"}};
  vrel::testing::write_file(dir_ / "bad_key.json", bad_key.dump());
  nlohmann::json plain_http = {{"client_email", "e"},
                               {"private_key", test_key_pem()},
                               {"token_uri", "http://oauth.example.com/token"}};
  vrel::testing::write_file(dir_ / "plain_http.json", plain_http.dump());
  const std::string good = write_key_file();
  struct Case {
    std::optional<std::string> keyfile;
    std::optional<EnvMap> identity;
    std::optional<Reply> token_reply;
    std::string expected;  // the whole error text, or its start when it ends in "..."
  };
  // The last two cases script the token endpoint's reply. The others fail on the credentials file
  // itself, as their texts show.
  const Case cases[] = {
      {(dir_ / "none.json").string(), std::nullopt, std::nullopt,
       "authentication failed: cannot read keyfile: " + (dir_ / "none.json").string() +
           ": No such file or directory"},
      {(dir_ / "user_as_key.json").string(), std::nullopt, std::nullopt,
       "authentication failed: cannot parse keyfile: missing field `client_email` at line 1 "
       "column 82"},
      {(dir_ / "bad_key.json").string(), std::nullopt, std::nullopt,
       "authentication failed: invalid private key: ..."},
      {(dir_ / "plain_http.json").string(), std::nullopt, std::nullopt,
       "authentication failed: token_uri is not an https address"},
      {std::nullopt, EnvMap{{"GOOGLE_APPLICATION_CREDENTIALS", (dir_ / "external.json").string()}},
       std::nullopt,
       "authentication failed: cannot parse ADC file: unknown variant `external_account`, "
       "expected `authorized_user` or `service_account` at line 1 column 26"},
      {good, std::nullopt, Reply{400, R"({"error":"invalid_grant"})"},
       "http error: http status: 400"},
      {good, std::nullopt, Reply{200, R"({"token_type":"Bearer"})"},
       "http error: json: missing field `access_token` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The fake's grant reply is set just before the case that needs it.
    if (c.token_reply) server_.fail_tokens(*c.token_reply);
    const std::string got = token(config(c.keyfile), c.identity);
    if (c.expected.ends_with("...")) {
      // rfind at position 0 returns 0 only for a prefix match. The three dots are cut off first
      // because the tail of that message is not pinned.
      EXPECT_EQ(got.rfind("error: " + c.expected.substr(0, c.expected.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, "error: " + c.expected);
    }
    // Neither key material nor a token ever shows in an error.
    EXPECT_EQ(got.find("PRIVATE KEY"), std::string::npos);
    // Every token from the fake starts with "tok-", so this catches any token in the text.
    EXPECT_EQ(got.find("tok-"), std::string::npos);
  }
}

TEST_F(AccessTokenTest, ATokenFailureMeansNothingIsSent) {
  server_.fail_tokens(Reply{500, "{}"});
  auto bq = client();
  // The query reports the grant's 500 as an http error.
  EXPECT_EQ(bq.query_scalar("SELECT 1", {}).error().to_string(), "http error: http status: 500");
  // The token failure wins over the file that does not exist.
  EXPECT_EQ(bq.load_jsonl("d", "t", dir_ / "missing.jsonl", {}).error().to_string(),
            "http error: http status: 500");
  // requests() lists API calls only, not grants, so it stays empty even though two grants were
  // attempted.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection::bigquery
