// The keys whose values are secrets in the files the system reads (dbt profiles, credentials
// files, token replies). The YAML and JSON readers describe such a value by its type alone in
// their messages, so a value given in the wrong place or shape is never echoed. Pure; any thread.
#pragma once

#include <string_view>

namespace vrel::base {

// Exact, case-sensitive match against the fixed list.
bool is_secret_key(std::string_view key);

}  // namespace vrel::base
