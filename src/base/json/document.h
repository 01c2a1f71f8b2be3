// The parsed form of a JSON text that the strict reader works on: a tree that keeps repeated
// keys, the kind of every number and where each value stands in the text. Plain owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/result.h"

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

class Document {
 public:
  Document(Node root, LineIndex lines) : root_(std::move(root)), lines_(std::move(lines)) {}
  const Node& root() const { return root_; }
  const LineIndex& lines() const { return lines_; }

 private:
  Node root_;
  LineIndex lines_;
};

// Exactly one JSON value with optional whitespace around it; anything else fails with a
// syntax message ("EOF while parsing a value", "expected `,` or `}`", "trailing characters",
// ...) and its position.
Result<Document, JsonError> parse_document(std::string_view text);

// Generic values. A key given twice keeps its last value, in the place of its first.
nlohmann::json to_json(const Node& node);
nlohmann::ordered_json to_ordered_json(const Node& node);
Node from_json(const nlohmann::json& value);
Node from_json(const nlohmann::ordered_json& value);

// Parses a text into a generic value with the syntax messages of parse_document.
Result<nlohmann::json, JsonError> parse_value(std::string_view text);
Result<nlohmann::ordered_json, JsonError> parse_ordered_value(std::string_view text);

}  // namespace vrel::base::json
