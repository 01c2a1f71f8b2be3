// Percent-encoding of object keys into URL paths and query values (RFC 3986: only unreserved
// characters stay). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vrel::base::objectstore {

enum class Slash { kKeep, kEncode };

// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); '/' stays with kKeep.
std::string percent_encode(std::string_view text, Slash slash = Slash::kEncode);

}  // namespace vrel::base::objectstore
