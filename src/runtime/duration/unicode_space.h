// Recognises the Unicode White_Space code points in UTF-8 text, for the readers whose notation
// lets users separate parts with any white space. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vrel::runtime::duration {

// The byte length of the white-space code point that starts at `pos` (1 to 3), or 0 when none
// does (also at or past the end). Malformed UTF-8 is never white space.
std::size_t unicode_space_at(std::string_view text, std::size_t pos);

// `text` without the white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The runs of `text` between white space, in order; none for blank text.
std::vector<std::string_view> split_at_unicode_space(std::string_view text);

}  // namespace vrel::runtime::duration
