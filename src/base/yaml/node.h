// The tree of one YAML document: mappings (keys in document order, repeated keys kept), sequences
// and typed scalars, each with its start mark. A Document owns its nodes; a Node is a cheap
// handle that stays valid while its Document lives (moving the Document keeps it valid).
// Immutable after parsing, so any number of threads may read one Document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml/error.h"

namespace vrel::base::yaml {

enum class NodeKind : uint8_t {
  kAbsent,  // no document content at all: an empty text or only comments
  kNull,
  kBool,
  kInt,
  kFloat,
  kString,
  kSequence,
  kMapping,
};

enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

namespace detail {
struct NodeData {
  NodeKind kind = NodeKind::kAbsent;
  ScalarStyle style = ScalarStyle::kPlain;
  bool negative = false;  // integers
  bool boolean = false;
  Mark mark;
  // Scalars: the text's place in DocumentData::text. Collections: the first child's place in
  // DocumentData::children and the number of elements (sequence) or pairs (mapping; a pair is
  // two entries, key then value).
  uint32_t begin = 0;
  uint32_t size = 0;
  union {
    uint64_t magnitude = 0;  // integers
    double real;             // floats
  };
};

struct DocumentData {
  std::vector<NodeData> nodes;
  std::vector<uint32_t> children;
  std::string text;
  uint32_t root = 0;
};
}  // namespace detail

class Node {
 public:
  Node() = default;

  // False for the default-constructed handle (e.g. `find` of a key that is not there), which
  // otherwise reads as an absent node.
  explicit operator bool() const { return doc_ != nullptr; }

  NodeKind kind() const { return data().kind; }
  ScalarStyle style() const { return data().style; }
  Mark mark() const { return data().mark; }

  bool is_absent() const { return kind() == NodeKind::kAbsent; }
  bool is_null() const { return kind() == NodeKind::kNull; }
  bool is_mapping() const { return kind() == NodeKind::kMapping; }
  bool is_sequence() const { return kind() == NodeKind::kSequence; }
  bool is_scalar() const;
  // A plain scalar with no text (`key:` with nothing after it), as opposed to `~` or `null`.
  bool is_empty_plain() const {
    return kind() == NodeKind::kNull && style() == ScalarStyle::kPlain && data().size == 0;
  }

  // A scalar's text as written (after unescaping); empty for anything else.
  std::string_view text() const;
  bool boolean() const { return data().boolean; }
  bool negative() const { return data().negative; }
  uint64_t magnitude() const { return data().magnitude; }
  double real() const { return data().real; }

  // Elements of a sequence or pairs of a mapping; 0 for scalars.
  size_t size() const;
  Node element(size_t i) const { return child(i); }
  Node key_at(size_t pair) const { return child(2 * pair); }
  Node value_at(size_t pair) const { return child(2 * pair + 1); }
  // The value of the first key whose text equals `key`, or an empty handle.
  Node find(std::string_view key) const;

 private:
  friend class Document;
  Node(const detail::DocumentData* doc, uint32_t index) : doc_(doc), index_(index) {}
  // An empty handle reads as an absent node rather than crashing.
  const detail::NodeData& data() const { return doc_ ? doc_->nodes[index_] : kEmpty; }
  static const detail::NodeData kEmpty;
  Node child(size_t i) const { return {doc_, doc_->children[data().begin + i]}; }

  const detail::DocumentData* doc_ = nullptr;
  uint32_t index_ = 0;
};

// The found-value text of messages: "unit value", "Option value", "boolean `true`", "integer `1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". A found text is quoted through
// base::quote_found.
std::string describe(Node node);
// The same without the value, for secrets: "boolean", "integer", "floating point", "string";
// the other texts are unchanged.
std::string describe_kind(Node node);

class Document {
 public:
  explicit Document(std::unique_ptr<detail::DocumentData> data) : data_(std::move(data)) {}
  Node root() const { return {data_.get(), data_->root}; }

 private:
  std::unique_ptr<detail::DocumentData> data_;
};

}  // namespace vrel::base::yaml
