// Reading S3 listing pages and error replies.
#include <gtest/gtest.h>

#include "base/objectstore/s3/list_xml.h"

namespace vrel::base::objectstore::s3 {
namespace {
namespace VREL_UNITY_ID {

TEST(ListXmlTest, ReadsObjectsPrefixesAndToken) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>
<Prefix>r/</Prefix><KeyCount>3</KeyCount><MaxKeys>2</MaxKeys><Delimiter>/</Delimiter>
<IsTruncated>true</IsTruncated>
<Contents><Key>r/a&amp;b.json</Key><LastModified>x</LastModified><ETag>&quot;e1&quot;</ETag><Size>4</Size></Contents>
<Contents><Key>r/&#233;.json</Key><ETag>"e2"</ETag><Size>5</Size></Contents>
<CommonPrefixes><Prefix>r/deep/</Prefix></CommonPrefixes>
<NextContinuationToken>tok+1/=</NextContinuationToken></ListBucketResult>)";
  auto page = parse_list_page(xml);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->listing.objects.size(), 2u);
  EXPECT_EQ(page->listing.objects[0].key, "r/a&b.json");
  EXPECT_EQ(page->listing.objects[0].version, "\"e1\"");
  EXPECT_EQ(page->listing.objects[0].size, 4u);
  EXPECT_EQ(page->listing.objects[1].key, "r/\xC3\xA9.json");
  EXPECT_EQ(page->listing.common_prefixes, std::vector<std::string>{"r/deep/"});
  EXPECT_EQ(page->next_token, "tok+1/=");
}

TEST(ListXmlTest, RefusesOtherRepliesAndReadsErrorCodes) {
  struct Case {
    const char* xml;
    const char* error;
  };
  const Case cases[] = {
      {"<Error><Code>AccessDenied</Code></Error>", "the listing reply is not a ListBucketResult"},
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
       "a truncated listing reply has no NextContinuationToken"},
      {"<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
       "a listed object has no Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto page = parse_list_page(c.xml);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), c.error);
  }
  EXPECT_EQ(error_code("<Error><Code>NoSuchKey</Code><Message>m</Message></Error>"), "NoSuchKey");
  EXPECT_EQ(error_code(""), "");
  EXPECT_EQ(xml_unescape("a&lt;b&gt;&apos;&#x41;&bogus;&"), "a<b>'A&bogus;&");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::objectstore::s3
