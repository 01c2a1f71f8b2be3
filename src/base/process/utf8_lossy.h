// decode_utf8_lossy: turns a child's raw output bytes into UTF-8 text, replacing every invalid
// sequence by U+FFFD. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vrel::base::process {

// Each maximal ill-formed subpart (the longest prefix of a valid sequence that cannot be
// completed, or one stray byte) becomes one U+FFFD, as Unicode recommends; valid text passes
// through unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vrel::base::process
