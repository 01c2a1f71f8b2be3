// Base URLs of the outside services and the test-only overrides.
#include "base/http/endpoints.h"

#include <gtest/gtest.h>

namespace vrel::base::http {
namespace {
namespace VREL_UNITY_ID {

TEST(EndpointsTest, StandardUrlsAndScopedOverrides) {
  EXPECT_EQ(base_url(Service::kBigQuery), "https://bigquery.googleapis.com");
  EXPECT_EQ(base_url(Service::kGoogleOAuth), "https://oauth2.googleapis.com");
  EXPECT_EQ(base_url(Service::kSlack), "https://slack.com");
  EXPECT_EQ(base_url(Service::kGcs), "https://storage.googleapis.com");
  // With no override set, Snowflake's URL is the base the caller passes in, and dbt Cloud, given
  // no base, yields the empty string.
  EXPECT_EQ(base_url(Service::kSnowflake, "https://acct.example"), "https://acct.example");
  EXPECT_EQ(base_url(Service::kDbtCloud), "");
  {
    ScopedBaseUrl outer(Service::kSnowflake, "http://127.0.0.1:1");
    EXPECT_EQ(base_url(Service::kSnowflake, "https://acct.example"), "http://127.0.0.1:1");
    {
      // Overrides nest: the inner one shadows the outer, and when it leaves scope the outer URL
      // returns rather than the standard one, while other services keep their standard URLs
      // throughout.
      ScopedBaseUrl inner(Service::kSnowflake, "http://127.0.0.1:2");
      EXPECT_EQ(base_url(Service::kSnowflake, "https://acct.example"), "http://127.0.0.1:2");
    }
    EXPECT_EQ(base_url(Service::kSnowflake), "http://127.0.0.1:1");
    EXPECT_EQ(base_url(Service::kBigQuery), "https://bigquery.googleapis.com");
  }
  // Once every scoped override has ended, the caller's given base applies again.
  EXPECT_EQ(base_url(Service::kSnowflake, "https://acct.example"), "https://acct.example");

  // The unscoped setter lasts until it is cleared explicitly, and clearing brings back the
  // standard URL.
  set_base_url_for_testing(Service::kGcs, "http://127.0.0.1:3");
  EXPECT_EQ(base_url(Service::kGcs), "http://127.0.0.1:3");
  clear_base_url_for_testing(Service::kGcs);
  EXPECT_EQ(base_url(Service::kGcs), "https://storage.googleapis.com");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::http
