/*
 * Records the offset where each line starts, then finds an offset's line by binary search.
 */
#include "base/json/node.h"

#include <algorithm>

namespace vrel::base::json {

LineIndex::LineIndex(std::string_view text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts_.push_back(i + 1);
  }
}

Position LineIndex::at(std::size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(it - starts_.begin());
  return Position{line, offset - starts_[line - 1]};
}

}  // namespace vrel::base::json
