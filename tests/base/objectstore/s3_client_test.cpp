// The S3 client against moto's server on loopback: object calls, conditional create under
// contention, conditional delete, listing with a delimiter across pages, and key encoding.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/crypto/digest.h"
#include "base/http/client.h"
#include "base/objectstore/s3/s3_client.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "tools/objectstore/moto_server.h"

namespace vrel::base::objectstore::s3 {
namespace {
namespace VREL_UNITY_ID {

const AwsCredentials kKeys{"testing-key-id", "testing-secret", ""};

// Creates the bucket with a request signed like the client's own.
void create_bucket(const std::string& endpoint, const std::string& bucket) {
  const std::string host = endpoint.substr(endpoint.find("://") + 3);
  const SigningScope scope{amz_date(system_clock().now()), "us-east-1", "s3"};
  RequestToSign to_sign{"PUT",
                        "/" + bucket,
                        {},
                        {{"Host", host},
                         {"x-amz-content-sha256", crypto::sha256_hex("")},
                         {"x-amz-date", scope.amz_date}},
                        crypto::sha256_hex("")};
  http::Request request{http::Method::kPut, endpoint + "/" + bucket, to_sign.headers, ""};
  request.header("Authorization", authorization_header(kKeys, scope, to_sign));
  auto reply = http::send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
}

class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto_ = new testing::MotoServer(); }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }

  void SetUp() override {
    VREL_REQUIRE_PEER(moto_->reason());
    bucket_ = "bucket-" + std::to_string(++counter_);
    create_bucket(moto_->url(), bucket_);
  }

  std::shared_ptr<S3Client> client(int page_size = 0) {
    S3Settings settings{kKeys, "us-east-1", moto_->url(), bucket_, page_size};
    auto built = S3Client::build(settings);
    EXPECT_TRUE(built.ok());
    return built.ok() ? *built : nullptr;
  }

  static testing::MotoServer* moto_;
  static inline int counter_ = 0;
  std::string bucket_;
};

testing::MotoServer* S3ClientTest::moto_ = nullptr;

TEST_F(S3ClientTest, PutGetHeadRemoveRoundTrip) {
  auto s3 = client();
  const std::string key = "team a/readiness/caf\xC3\xA9+1.json";
  ASSERT_TRUE(s3->put(key, "true").ok());
  auto got = s3->get(key);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->body, "true");
  EXPECT_FALSE(got->version.empty());
  auto meta = s3->head(key);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->size, 4u);

  ASSERT_TRUE(s3->put(key, "false").ok());
  EXPECT_EQ(s3->get(key)->body, "false");
  ASSERT_TRUE(s3->remove(key, std::nullopt).ok());

  auto missing = s3->get(key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ObjectErrorKind::kNotFound);
  EXPECT_EQ(s3->head(key).error().kind, ObjectErrorKind::kNotFound);
}

TEST_F(S3ClientTest, ConditionalCreateAdmitsExactlyOneOfManyAcquirers) {
  auto s3 = client();
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto result = s3->create("locks/shared.lock", "holder-" + std::to_string(i));
      if (result.ok()) {
        ++created;
      } else if (result.error().kind == ObjectErrorKind::kAlreadyExists) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(s3->get("locks/shared.lock")->body.rfind("holder-", 0), 0u);
}

TEST_F(S3ClientTest, ConditionalDeleteHonoursTheVersionRead) {
  auto s3 = client();
  ASSERT_TRUE(s3->put("locks/a.lock", "old").ok());
  const std::string old_version = s3->get("locks/a.lock")->version;
  ASSERT_TRUE(s3->put("locks/a.lock", "new").ok());
  const std::string new_version = s3->get("locks/a.lock")->version;

  auto stale = s3->remove("locks/a.lock", old_version);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, ObjectErrorKind::kVersionMismatch);
  EXPECT_EQ(s3->get("locks/a.lock")->body, "new");
  EXPECT_TRUE(s3->remove("locks/a.lock", new_version).ok());
  EXPECT_EQ(s3->get("locks/a.lock").error().kind, ObjectErrorKind::kNotFound);
}

TEST_F(S3ClientTest, ListingSeesOnlyDirectChildrenAcrossPages) {
  auto s3 = client(2);
  for (const char* key : {"p/readiness/a.json", "p/readiness/b.json", "p/readiness/c d.json",
                          "p/readiness/deep/x.json", "p/readinessX.json", "q/readiness/z.json"}) {
    ASSERT_TRUE(s3->put(key, "true").ok());
  }
  auto listing = s3->list("p/readiness/");
  ASSERT_TRUE(listing.ok()) << listing.error().to_string();
  std::vector<std::string> keys;
  for (const auto& object : listing->objects) keys.push_back(object.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p/readiness/a.json", "p/readiness/b.json",
                                            "p/readiness/c d.json"}));
  EXPECT_EQ(listing->common_prefixes, std::vector<std::string>{"p/readiness/deep/"});
  EXPECT_TRUE(s3->list("empty/")->objects.empty());
}

TEST_F(S3ClientTest, FailuresNameTheCallButNoSecret) {
  S3Settings settings{AwsCredentials{"id", "top-secret-value", "session-secret"}, "us-east-1",
                      moto_->url(), "no-such-bucket-here", 0};
  auto s3 = *S3Client::build(settings);
  auto put = s3->put("k", "v");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind, ObjectErrorKind::kOther);
  EXPECT_EQ(put.error().to_string(), "S3 PUT of 'k' failed: http status: 404 (NoSuchBucket)");
  EXPECT_EQ(s3->list("x/").error().to_string().find("secret"), std::string::npos);
}

TEST(S3SettingsTest, BuildRefusesMissingPieces) {
  struct Case {
    const char* name;
    S3Settings settings;
    const char* error;
  };
  const AwsCredentials keys{"a", "b", ""};
  const Case cases[] = {
      {"no credentials",
       {std::nullopt, "r", std::nullopt, "b"},
       "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"no region", {keys, std::nullopt, std::nullopt, "b"}, "no AWS region configured"},
      {"no bucket", {keys, "r", std::nullopt, std::nullopt}, "no S3 bucket configured"},
      {"endpoint scheme",
       {keys, "r", "ftp://h", "b"},
       "the S3 endpoint URL must start with http:// or https://"},
      {"endpoint path",
       {keys, "r", "http://h/path", "b"},
       "the S3 endpoint URL must be a scheme and a host, with no path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = S3Client::build(c.settings);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(S3SettingsTest, ReadsTheEnvironment) {
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {{"AWS_ACCESS_KEY_ID", "id"},
                      {"AWS_SECRET_ACCESS_KEY", "secret"},
                      {"AWS_SESSION_TOKEN", ""},
                      {"AWS_REGION", ""},
                      {"AWS_DEFAULT_REGION", "eu-west-1"},
                      {"AWS_ENDPOINT_URL_S3", ""},
                      {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}};
  S3Settings settings;
  {
    std::vector<testing::ScopedEnv> set;
    for (const auto& v : vars) set.emplace_back(v.name, v.value);
    settings = s3_settings_from_env();
  }
  ASSERT_TRUE(settings.credentials.has_value());
  EXPECT_EQ(settings.credentials->access_key_id, "id");
  EXPECT_EQ(settings.credentials->session_token, "");
  EXPECT_EQ(settings.region, "eu-west-1");
  EXPECT_EQ(settings.endpoint, "http://127.0.0.1:9");
  EXPECT_FALSE(settings.bucket.has_value());
  EXPECT_FALSE(s3_settings_from_env().credentials.has_value());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::objectstore::s3
