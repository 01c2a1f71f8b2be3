// The quoting the warehouse clients share: a name or a text wrapped in a quote character with
// that character doubled inside. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vrel::runtime::kind::connection {

// `quote` + text + `quote`, every `quote` inside doubled and nothing else changed.
std::string quote_doubling(std::string_view text, char quote);

}  // namespace vrel::runtime::kind::connection
