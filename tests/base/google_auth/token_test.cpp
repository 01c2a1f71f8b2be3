// The token exchanges against a loopback token endpoint: the service-account assertion (its
// exact header and claims, verified with the key's public half), the refresh-token grant,
// credentials files and every failure text.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto/rsa.h"
#include "base/google_auth/token.h"
#include "base/http/endpoints.h"
#include "support/jwt.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace vrel::base::google_auth {
namespace {
namespace VREL_UNITY_ID {

// A token endpoint that answers every request with the reply set by the test.
class TokenEndpoint {
 public:
  // The handler runs on the server's thread while the test reads from its own, so every touch of
  // the recorded request and of the canned reply happens under mutex_. Each request overwrites
  // path_, fields_ and raw_body_, so the accessors only ever show the most recent request.
  TokenEndpoint()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          path_ = req.path;
          fields_.clear();
          // The parsed parameters are copied so that field() can pull out a single value such as
          // the assertion without the test having to decode raw_body_ itself.
          for (const auto& [k, v] : req.params) fields_.emplace_back(k, v);
          raw_body_ = req.body;
          res.status = status_;
          res.set_content(body_, "application/json");
        }) {}
  std::string url() const { return server_.url(); }
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns the first value stored under that name, or an empty string when no request carried it,
  // so an absent field and an empty one look the same.
  std::string field(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : fields_) {
      if (k == name) return v;
    }
    return {};
  }
  std::string raw_body() const {
    std::lock_guard lock(mutex_);
    return raw_body_;
  }
  // Stays empty until a request arrives, which is how the bad-key and token_uri tests show that
  // nothing was sent.
  std::string path() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  int status_ = 200;
  // This default reply is what ServiceAccountGrantSendsASignedAssertion reads back as token
  // "ya29.token" with expires_in of 3599 seconds.
  std::string body_ = R"({"access_token":"ya29.token","expires_in":3599,"token_type":"Bearer"})";
  std::string path_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string raw_body_;
  // Last: it stops before the members its handler uses go away.
  vrel::testing::LoopbackHttpServer server_;
};

class TokenTest : public ::testing::Test {
 protected:
  // Pinning the clock at 1'700'000'000 seconds makes the assertion's iat and exp exact. Each test
  // gets a fresh 2048-bit PKCS#8 key, which serves both for the credentials file and for the later
  // signature check.
  TokenTest() {
    options_.clock = &clock_;
    pem_ = *crypto::generate_rsa_key_pem(2048, crypto::PemForm::kPkcs8);
  }

  // token_uri points at the loopback endpoint under /sa-token. project_id is written to the file,
  // but the exact claims comparison shows it never reaches the assertion.
  std::filesystem::path service_account_file() {
    nlohmann::json file = {{"type", "service_account"},
                           {"client_email", "sa@proj.iam.gserviceaccount.com"},
                           {"private_key", pem_},
                           {"token_uri", endpoint_.url() + "/sa-token"},
                           {"project_id", "ignored"}};
    testing::write_file(dir_ / "sa.json", file.dump());
    return dir_ / "sa.json";
  }

  TokenEndpoint endpoint_;
  testing::TempDir dir_;
  ManualClock clock_{Clock::WallTime{std::chrono::seconds{1'700'000'000}}};
  TokenOptions options_;
  std::string pem_;
};

TEST_F(TokenTest, ServiceAccountGrantSendsASignedAssertion) {
  // Overriding the OAuth base with the loopback address is what lets a plain-http token_uri
  // through, as the last TEST_F shows.
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, endpoint_.url());
  auto token = token_from_adc_path(service_account_file(), kStorageScope, options_);
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  EXPECT_EQ(token->token, "ya29.token");
  EXPECT_EQ(token->expires_in, std::chrono::seconds(3599));

  EXPECT_EQ(endpoint_.path(), "/sa-token");
  // A result of 0 from rfind at position 0 means the body starts with this text, so grant_type
  // comes first and assertion second.
  EXPECT_EQ(endpoint_.raw_body().rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3A"
                                       "jwt-bearer&assertion=",
                                       0),
            0u);
  auto key = *crypto::PrivateKey::from_pem(pem_);
  // read_jwt checks the signature against the public half of the same key that went into the file.
  const auto jwt = vrel::testing::read_jwt(endpoint_.field("assertion"), *key.public_key_der());
  ASSERT_TRUE(jwt.has_value());
  EXPECT_EQ(jwt->header, R"({"alg":"RS256","typ":"JWT"})");
  // The claims are compared as an exact string, so field order matters too. aud is the token_uri
  // itself, and exp is iat plus one hour: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(jwt->claims, R"({"iss":"sa@proj.iam.gserviceaccount.com",)"
                         R"("scope":"https://www.googleapis.com/auth/devstorage.read_write",)"
                         R"("aud":")" +
                             endpoint_.url() + R"(/sa-token","exp":1700003600,"iat":1700000000})");
  EXPECT_TRUE(jwt->signature_ok);
}

// This credentials file has no token_uri, so the request goes to the fixed /token path under the
// overridden OAuth base.
TEST_F(TokenTest, AuthorizedUserGrantGoesToTheFixedEndpoint) {
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, endpoint_.url());
  testing::write_file(dir_ / "user.json",
                      R"({"type":"authorized_user","client_id":"id 1","client_secret":"s&2",)"
                      R"("refresh_token":"r/3"})");
  endpoint_.reply(200, R"({"access_token":"user-token"})");
  auto token = token_from_adc_path(dir_ / "user.json", kBigQueryScope, options_);
  ASSERT_TRUE(token.ok()) << token.error().to_string();
  EXPECT_EQ(token->token, "user-token");
  // This reply has no expires_in, so the optional stays empty and is not filled with a default.
  EXPECT_FALSE(token->expires_in.has_value());
  EXPECT_EQ(endpoint_.path(), "/token");
  // Form encoding turns "id 1" into id+1, "s&2" into s%262 and "r/3" into r%2F3, and grant_type
  // comes after the file's three fields.
  EXPECT_EQ(endpoint_.raw_body(),
            "client_id=id+1&client_secret=s%262&refresh_token=r%2F3&grant_type=refresh_token");
}

TEST_F(TokenTest, FailuresCarryTheirKindAndText) {
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, endpoint_.url());
  testing::write_file(dir_ / "user.json",
                      R"({"type":"authorized_user","client_id":"a","client_secret":"b",)"
                      R"("refresh_token":"c"})");
  testing::write_file(dir_ / "other.json", R"({"type":"external_account"})");
  testing::write_file(dir_ / "short.json", R"({"type":"authorized_user","client_id":"a"})");
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::filesystem::path file;
    AuthError::Kind kind;
    std::string message;
  };
  // The first three cases fail while the ADC file is being read or parsed, before any request is
  // made, so the reply set for them is never used. The last three fail on the HTTP exchange and
  // come back as kHttp.
  const Case cases[] = {
      {"missing file", 200, "", dir_ / "none.json", AuthError::Kind::kAuth,
       "cannot read ADC file: " + (dir_ / "none.json").string() + ": No such file or directory"},
      {"unknown type", 200, "", dir_ / "other.json", AuthError::Kind::kAuth,
       "cannot parse ADC file: unknown variant `external_account`, expected `authorized_user` "
       "or `service_account` at line 1 column 26"},
      {"missing field", 200, "", dir_ / "short.json", AuthError::Kind::kAuth,
       "cannot parse ADC file: missing field `client_secret` at line 1 column 42"},
      {"status", 500, "{}", dir_ / "user.json", AuthError::Kind::kHttp, "http status: 500"},
      {"no token", 200, R"({"token_type":"Bearer"})", dir_ / "user.json", AuthError::Kind::kHttp,
       "json: missing field `access_token` at line 1 column 23"},
      {"not json", 200, "<html>", dir_ / "user.json", AuthError::Kind::kHttp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.reply(c.status, c.reply);
    auto token = token_from_adc_path(c.file, kBigQueryScope, options_);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind, c.kind);
    // For the "<html>" reply the parser's wording is left open, and only the "json: " prefix is
    // checked.
    if (c.message.empty()) {
      EXPECT_EQ(token.error().to_string().rfind("json: ", 0), 0u) << token.error().to_string();
    } else {
      EXPECT_EQ(token.error().to_string(), c.message);
    }
  }
}

TEST_F(TokenTest, BadKeysFailBeforeAnyRequest) {
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, endpoint_.url());
  // A PEM that does not parse fails as kAuth, and the empty path() shows that nothing was sent.
  auto token =
      service_account_token("sa@x", "not a key", endpoint_.url() + "/t", kBigQueryScope, options_);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().kind, AuthError::Kind::kAuth);
  EXPECT_EQ(token.error().to_string().rfind("invalid private key: ", 0), 0u);
  EXPECT_EQ(endpoint_.path(), "");
}

TEST_F(TokenTest, TheAssertionGoesOnlyToHttpsOrTheTestSeam) {
  // Without the seam a plain-http token_uri is refused before anything is signed or sent.
  for (const std::string& uri : {endpoint_.url() + "/t", std::string("ftp://example.com/t")}) {
    // Both the plain-http loopback address and the ftp address are refused while no base is
    // overridden.
    SCOPED_TRACE(uri);
    auto token = service_account_token("sa@x", pem_, uri, kBigQueryScope, options_);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().kind, AuthError::Kind::kAuth);
    EXPECT_EQ(token.error().to_string(), "token_uri is not an https address");
  }
  // Neither refused attempt reached the endpoint.
  EXPECT_EQ(endpoint_.path(), "");
  // With the seam, only addresses below the overridden base are accepted.
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, endpoint_.url());
  EXPECT_TRUE(
      service_account_token("sa@x", pem_, endpoint_.url() + "/t", kBigQueryScope, options_).ok());
  // Appending 0 to the base lengthens its port number. The address then starts with the base as a
  // string but names a different server, and it is still refused.
  EXPECT_EQ(service_account_token("sa@x", pem_, endpoint_.url() + "0/t", kBigQueryScope, options_)
                .error()
                .to_string(),
            "token_uri is not an https address");
}

TEST(CredentialsTest, ReadsKeyFilesAndTheDefaultPath) {
  auto key = parse_service_account_key(
      R"({"client_email":"e","private_key":"k","token_uri":"u","type":"service_account"})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->token_uri, "u");
  // Parsed directly, the error has no "cannot parse ADC file: " prefix. The column is the end of
  // the input, the point where the parser noticed private_key was missing.
  EXPECT_EQ(parse_service_account_key(R"({"client_email":"e"})").error().to_string(),
            "missing field `private_key` at line 1 column 20");
  // The default path is built under HOME.
  EXPECT_EQ(default_adc_path(), std::filesystem::path(std::getenv("HOME")) /
                                    ".config/gcloud/application_default_credentials.json");
  // exp is always iat plus 3600: an iat of 5 gives 3605.
  EXPECT_EQ(jwt_claims_json("a", "s", "u", 5),
            R"({"iss":"a","scope":"s","aud":"u","exp":3605,"iat":5})");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::google_auth
