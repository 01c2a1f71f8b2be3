// Percent-encoding of texts put into URL paths and query values (RFC 3986: unreserved characters
// stay, every other byte becomes %XX in upper-case hex). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vrel::base::http {

// Bytes outside A-Z a-z 0-9 - . _ ~ are encoded, except those listed in `keep` (for example "/"
// for a key whose slashes separate path segments).
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace vrel::base::http
