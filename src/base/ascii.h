// ASCII case folding for the words every layer compares without case: header names, SQL keywords,
// `true`/`false` answers, "inf" and "nan". Bytes outside A-Z compare as they are; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrel::base {

// Whether `a` and `b` are equal once A-Z are folded to a-z.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vrel::base
