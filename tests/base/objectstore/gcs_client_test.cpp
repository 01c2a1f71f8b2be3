// The GCS client against a loopback fake of the JSON API and the token endpoint: generations,
// conditional create and delete, 404s, paged listings with a delimiter, injected failures and
// token reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/endpoints.h"
#include "base/objectstore/gcs/gcs_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/objectstore/fake_gcs_server.h"

namespace vrel::base::objectstore::gcs {
namespace {
namespace VREL_UNITY_ID {

class GcsClientTest : public ::testing::Test {
 protected:
  GcsClientTest()
      : gcs_url_(http::Service::kGcs, fake_.url()),
        oauth_url_(http::Service::kGoogleOAuth, fake_.url()) {
    testing::write_file(dir_ / "adc.json",
                        R"({"type":"authorized_user","client_id":"cid","client_secret":"cs",)"
                        R"("refresh_token":"rt"})");
  }

  std::shared_ptr<GcsClient> client() {
    auto built = GcsClient::build({"bkt", dir_ / "adc.json"}, clock_);
    EXPECT_TRUE(built.ok());
    return *built;
  }

  testing::FakeGcsServer fake_{"bkt"};
  http::ScopedBaseUrl gcs_url_;
  http::ScopedBaseUrl oauth_url_;
  testing::TempDir dir_;
  ManualClock clock_;
};

TEST_F(GcsClientTest, ObjectCallsRoundTripWithGenerations) {
  auto gcs = client();
  const std::string key = "team a/suspended/x+y.json";
  ASSERT_TRUE(gcs->put(key, "{}").ok());
  EXPECT_EQ(fake_.body(key), "{}");
  auto got = gcs->get(key);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->body, "{}");
  auto meta = gcs->head(key);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->version, got->version);
  EXPECT_EQ(meta->size, 2u);

  // Object names are one path segment: their slashes travel encoded.
  bool encoded = false;
  for (const auto& seen : fake_.requests()) {
    encoded =
        encoded || seen.find("/o/team%20a%2Fsuspended%2Fx%2By.json?alt=media") != std::string::npos;
  }
  EXPECT_TRUE(encoded);

  ASSERT_TRUE(gcs->remove(key, std::nullopt).ok());
  EXPECT_EQ(gcs->get(key).error().kind, ObjectErrorKind::kNotFound);
  EXPECT_EQ(gcs->head(key).error().kind, ObjectErrorKind::kNotFound);
  EXPECT_EQ(gcs->remove(key, std::nullopt).error().kind, ObjectErrorKind::kNotFound);
  EXPECT_EQ(gcs->get(key).error().to_string(),
            "GCS GET of 'team a/suspended/x+y.json' failed: http status: 404");
}

TEST_F(GcsClientTest, ConditionalCreateAndDelete) {
  auto gcs = client();
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (gcs->create("locks/l.lock", "x").ok()) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(gcs->create("locks/l.lock", "y").error().kind, ObjectErrorKind::kAlreadyExists);

  const std::string read_version = gcs->get("locks/l.lock")->version;
  fake_.store("locks/l.lock", "replaced");
  EXPECT_EQ(gcs->remove("locks/l.lock", read_version).error().kind,
            ObjectErrorKind::kVersionMismatch);
  EXPECT_TRUE(gcs->remove("locks/l.lock", gcs->get("locks/l.lock")->version).ok());
}

TEST_F(GcsClientTest, ListingFollowsPagesAndGroupsDeeperKeys) {
  fake_.set_page_size(2);
  for (const char* name : {"r/a.json", "r/b.json", "r/c.json", "r/deep/d.json", "rX.json"}) {
    fake_.store(name, "true");
  }
  auto listing = client()->list("r/");
  ASSERT_TRUE(listing.ok()) << listing.error().to_string();
  std::vector<std::string> keys;
  for (const auto& object : listing->objects) keys.push_back(object.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"r/a.json", "r/b.json", "r/c.json"}));
  EXPECT_EQ(listing->common_prefixes, std::vector<std::string>{"r/deep/"});
}

TEST_F(GcsClientTest, FailuresAreOtherErrors) {
  auto gcs = client();
  fake_.store("k", "v");
  fake_.inject({"", "k", 403});
  struct Case {
    const char* name;
    ObjectError error;
  };
  const Case cases[] = {
      {"get", gcs->get("k").error()},
      {"head", gcs->head("k").error()},
      {"create", gcs->create("k", "v").error()},
      {"remove", gcs->remove("k", std::nullopt).error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, ObjectErrorKind::kOther);
    EXPECT_NE(c.error.to_string().find("http status: 403"), std::string::npos);
  }
  fake_.inject({"GET", "", 500});
  EXPECT_EQ(gcs->list("").error().to_string(), "GCS LIST of '' failed: http status: 500");
}

// Replies go through the depth-limited reader, so a hostile one fails fast with its reason.
TEST_F(GcsClientTest, DeeplyNestedRepliesAreRefused) {
  auto gcs = client();
  fake_.answer_raw("{\"items\":" + std::string(4 << 20, '['));
  const std::pair<const char*, ObjectError> cases[] = {
      {"head", gcs->head("k").error()},
      {"list", gcs->list("").error()},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error.kind, ObjectErrorKind::kOther);
    EXPECT_NE(error.to_string().find("the reply is not JSON: recursion limit exceeded"),
              std::string::npos)
        << error.to_string();
  }
}

TEST_F(GcsClientTest, ReusesTheTokenUntilNearItsExpiry) {
  auto gcs = client();
  ASSERT_TRUE(gcs->put("a", "1").ok());
  ASSERT_TRUE(gcs->put("b", "2").ok());
  ASSERT_EQ(fake_.token_requests().size(), 1u);
  const auto fields = fake_.token_requests()[0].fields;
  EXPECT_EQ(fields.at("grant_type"), "refresh_token");
  EXPECT_EQ(fields.at("refresh_token"), "rt");

  clock_.advance(std::chrono::seconds(3600 - 60));
  ASSERT_TRUE(gcs->put("c", "3").ok());
  EXPECT_EQ(fake_.token_requests().size(), 2u);
}

TEST_F(GcsClientTest, MissingCredentialsFailTheCallNotTheBuild) {
  auto built = GcsClient::build({"bkt", dir_ / "none.json"}, clock_);
  ASSERT_TRUE(built.ok());
  auto got = (*built)->get("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "GCS GET of 'k' failed: cannot get an access token: cannot read ADC file: " +
                (dir_ / "none.json").string() + ": No such file or directory");
  EXPECT_EQ(GcsClient::build({"", std::nullopt}).error(), "no GCS bucket configured");
}

TEST(GcsCredentialsTest, DefaultFileFollowsTheEnvironmentThenHome) {
  {
    testing::ScopedEnv set("GOOGLE_APPLICATION_CREDENTIALS", "/creds/key.json");
    EXPECT_EQ(default_credentials_file(), "/creds/key.json");
  }
  testing::ScopedEnv unset("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  EXPECT_EQ(default_credentials_file(), std::filesystem::path(std::getenv("HOME")) /
                                            ".config/gcloud" /
                                            "application_default_credentials.json");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::objectstore::gcs
