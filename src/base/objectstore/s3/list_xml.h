// Reading the few S3 XML replies the client needs: a ListObjectsV2 page and the Code of an
// error reply. Not a general XML reader: S3 writes these documents flat and without CDATA.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/objectstore/object_client.h"

namespace vrel::base::objectstore::s3 {

struct ListPage {
  Listing listing;
  // Present when the listing is truncated and goes on from this token.
  std::optional<std::string> next_token;
};

// Fails with a short description when the reply is not a ListBucketResult.
Result<ListPage, std::string> parse_list_page(std::string_view xml);

// The text of <Code> of an error reply; empty when there is none.
std::string error_code(std::string_view xml);

// The five predefined entities and numeric character references decoded.
std::string xml_unescape(std::string_view text);

}  // namespace vrel::base::objectstore::s3
