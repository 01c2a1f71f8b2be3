// SigV4 against AWS's published examples (the S3 single-chunk examples and the generic test
// suite's vanilla GET), plus the pieces that tend to go wrong: query encoding and order,
// header folding, and the derived key.
#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "base/objectstore/key_encoding.h"
#include "base/objectstore/s3/sigv4.h"

namespace vrel::base::objectstore::s3 {
namespace {
namespace VREL_UNITY_ID {

constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4Test, MatchesPublishedExamples) {
  const AwsCredentials s3_keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                               ""};
  const SigningScope s3_scope{"20130524T000000Z", "us-east-1", "s3"};
  const std::string bucket_host = "examplebucket.s3.amazonaws.com";
  const std::string put_hash = crypto::sha256_hex("Welcome to Amazon S3.");
  struct Case {
    const char* name;
    AwsCredentials keys;
    SigningScope scope;
    RequestToSign request;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"s3 get object",
       s3_keys,
       s3_scope,
       {"GET",
        "/test.txt",
        {},
        {{"Host", bucket_host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object, encoded key",
       s3_keys,
       s3_scope,
       {"PUT",
        "/" + percent_encode("test$file.text", Slash::kKeep),
        {},
        {{"Host", bucket_host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", put_hash}},
        put_hash},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 get bucket lifecycle, empty query value",
       s3_keys,
       s3_scope,
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", bucket_host},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects, query sorted",
       s3_keys,
       s3_scope,
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", bucket_host},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"test suite get-vanilla",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
       {"20150830T123600Z", "us-east-1", "service"},
       {"GET",
        "/",
        {},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        std::string("AWS4-HMAC-SHA256 Credential=") + c.keys.access_key_id + "/" +
        c.scope.amz_date.substr(0, 8) + "/" + c.scope.region + "/" + c.scope.service +
        "/aws4_request,SignedHeaders=" + c.signed_headers + ",Signature=" + c.signature;
    EXPECT_EQ(authorization_header(c.keys, c.scope, c.request), expected);
  }
}

TEST(SigV4Test, DerivesThePublishedSigningKey) {
  const SigningScope scope{"20120215T000000Z", "us-east-1", "iam"};
  EXPECT_EQ(crypto::hex_encode(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", scope)),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4Test, CanonicalFormsEncodeSortAndFold) {
  EXPECT_EQ(canonical_query({{"prefix", "a b/c+é"}, {"delimiter", "/"}, {"list-type", "2"}}),
            "delimiter=%2F&list-type=2&prefix=a%20b%2Fc%2B%C3%A9");
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "2"}, {"a", "1"}}), "a=1&a=2&b=2");

  const RequestToSign request{"GET",
                              "",
                              {},
                              {{"My-Header", "  a   b  "}, {"host", "h"}, {"my-header", "c"}},
                              "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(canonical_request(request),
            "GET\n/\n\nhost:h\nmy-header:a b,c\n\nhost;my-header\nUNSIGNED-PAYLOAD");
}

TEST(SigV4Test, FormatsAmzDate) {
  EXPECT_EQ(amz_date(Clock::WallTime{std::chrono::seconds{1369353600}}), "20130524T000000Z");
}

TEST(KeyEncodingTest, KeepsOnlyUnreservedAndOptionallySlash) {
  EXPECT_EQ(percent_encode("team a/locks/x~y_z-1.lock", Slash::kKeep),
            "team%20a/locks/x~y_z-1.lock");
  EXPECT_EQ(percent_encode("a/b?c#d%e+f", Slash::kEncode), "a%2Fb%3Fc%23d%25e%2Bf");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::objectstore::s3
