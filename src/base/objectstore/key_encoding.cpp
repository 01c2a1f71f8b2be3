/*
 * Maps the Slash choice onto the set of bytes the HTTP percent-encoder leaves unencoded.
 */
#include "base/objectstore/key_encoding.h"

#include "base/http/url.h"

namespace vrel::base::objectstore {

std::string percent_encode(std::string_view text, Slash slash) {
  return http::percent_encode(text, slash == Slash::kKeep ? "/" : "");
}

}  // namespace vrel::base::objectstore
