// Expected texts written line by line, so trailing spaces stay visible in the test tables.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vrel::interface::format {

// Each line followed by a line feed.
inline std::string lines(std::initializer_list<std::string> each) {
  std::string out;
  for (const std::string& line : each) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace vrel::interface::format
