// The tree the strict reader builds and the walker's shared pieces: the depth limit, the node
// and member values, and the index that turns byte offsets into positions. Plain owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"

namespace vrel::base::json {

// Nesting deeper than this is refused, so reading never exhausts the stack.
inline constexpr std::size_t kMaxDepth = 128;

struct Member;

struct Node {
  // Non-negative integers are kUnsigned, negative ones kSigned; anything with a fraction or an
  // exponent, or too large for 64 bits, is kFloat.
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;  // in text order, repeated keys kept
  // Byte offsets of the first byte and one past the last; kNoOffset when not read from a text.
  std::size_t begin = kNoOffset;
  std::size_t end = kNoOffset;

  bool is_container() const { return kind == Kind::kArray || kind == Kind::kObject; }
};

struct Member {
  std::string key;
  std::size_t key_end = Node::kNoOffset;  // one past the key's closing quote
  Node value;
};

// Turns byte offsets of one text into positions.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  Position at(std::size_t offset) const;

 private:
  std::vector<std::size_t> starts_;
};

}  // namespace vrel::base::json
