/*
 * Parses JSON into a Node tree carrying source offsets and converts between Node and
 * nlohmann::json. sax_walk feeds events to Builder, which keeps open containers on a stack and
 * attaches each finished value to the parent on top, or makes it the root. parse_document pairs
 * the root with a LineIndex over the same text, and parse_value and parse_ordered_value convert
 * that root. The from_json overloads go the other way and carry no source offsets.
 */
#include "base/json/document.h"

#include <utility>

#include "base/json/sax.h"

namespace vrel::base::json {
namespace {

// Builds the Node tree from the walk's events. Containers under construction live on a stack
// of their own and are moved into their parent when they close.
class Builder : public SaxHandler {
 public:
  // Scalars arrive already filled in by the walk and are attached at once.
  bool scalar(Node& value) override { return emit(std::move(value)); }
  bool start_object(std::size_t begin) override { return open(Node::Kind::kObject, begin); }
  // The key waits in the top frame until its value is emitted, which pairs it with that value.
  bool key(std::string& key, std::size_t key_end) override {
    Frame& top = open_.back();
    top.key = std::move(key);
    top.key_end = key_end;
    return true;
  }
  bool end_object(std::size_t end) override { return close(end); }
  bool start_array(std::size_t begin) override { return open(Node::Kind::kArray, begin); }
  bool end_array(std::size_t end) override { return close(end); }
  // Never stops the walk.
  JsonError stop_error() override { return JsonError{"", std::nullopt}; }

  Node take_root() { return std::move(root_); }

 private:
  // One open container plus the key of the member whose value is being read.
  struct Frame {
    Node node;
    std::string key;
    std::size_t key_end = 0;
  };

  bool open(Node::Kind kind, std::size_t begin) {
    Frame frame;
    frame.node.kind = kind;
    frame.node.begin = begin;
    open_.push_back(std::move(frame));
    return true;
  }

  // The end offset is known only when the container closes; the finished node then goes to its
  // parent like any scalar.
  bool close(std::size_t end) {
    Node n = std::move(open_.back().node);
    open_.pop_back();
    n.end = end;
    return emit(std::move(n));
  }

  // An empty stack means the value is the top-level one, so it becomes the root.
  bool emit(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& top = open_.back();
    if (top.node.kind == Node::Kind::kArray) {
      top.node.items.push_back(std::move(n));
    } else {
      // The key is moved out, so each key is used by exactly one member.
      top.node.members.push_back(Member{std::move(top.key), top.key_end, std::move(n)});
    }
    return true;
  }

  std::vector<Frame> open_;
  Node root_;
};

// Shared by the plain and ordered nlohmann types. Each Node kind maps to the matching JSON
// constructor, and containers recurse.
template <class J>
J node_to(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return J(nullptr);
    case Node::Kind::kBool:
      return J(node.boolean);
    case Node::Kind::kUnsigned:
      return J(node.unsigned_value);
    case Node::Kind::kSigned:
      return J(node.signed_value);
    case Node::Kind::kFloat:
      return J(node.float_value);
    case Node::Kind::kString:
      return J(node.text);
    case Node::Kind::kArray: {
      J out = J::array();
      for (const Node& item : node.items) out.push_back(node_to<J>(item));
      return out;
    }
    case Node::Kind::kObject: {
      J out = J::object();
      // A repeated key overwrites the earlier value. With ordered_json the entry keeps the
      // position of its first occurrence.
      for (const Member& m : node.members) out[m.key] = node_to<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}

// Leaves Node::begin and end at their defaults, since values built in code have no source text.
template <class J>
Node node_from(const J& value) {
  Node n;
  switch (value.type()) {
    // Breaking here leaves the default-constructed Node for null and discarded values.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::kBool;
      n.boolean = value.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::kUnsigned;
      n.unsigned_value = value.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // Values built in code are signed even when not negative; the kind follows the sign
      // as it does for parsed text.
      std::int64_t v = value.template get<std::int64_t>();
      if (v >= 0) {
        n.kind = Node::Kind::kUnsigned;
        n.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        n.kind = Node::Kind::kSigned;
        n.signed_value = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::kFloat;
      n.float_value = value.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::kString;
      n.text = value.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::kArray;
      for (const auto& item : value) n.items.push_back(node_from(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::kObject;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // kNoOffset marks a key with no position in any text.
        n.members.push_back(Member{it.key(), Node::kNoOffset, node_from(it.value())});
      }
      break;
    // Binary values become an array of unsigned byte values.
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::kArray;
      for (auto byte : value.get_binary()) {
        Node b;
        b.kind = Node::Kind::kUnsigned;
        b.unsigned_value = byte;
        n.items.push_back(std::move(b));
      }
      break;
  }
  return n;
}

}  // namespace

// A walk error is returned as it stands; otherwise the root and a LineIndex over the same text go
// together into the Document.
Result<Document, JsonError> parse_document(std::string_view text) {
  Builder builder;
  VREL_TRY_VOID(sax_walk(text, builder));
  return Document(builder.take_root(), LineIndex(text));
}

nlohmann::json to_json(const Node& node) { return node_to<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered_json(const Node& node) {
  return node_to<nlohmann::ordered_json>(node);
}
Node from_json(const nlohmann::json& value) { return node_from(value); }
Node from_json(const nlohmann::ordered_json& value) { return node_from(value); }

// Parses through the Node tree and converts it, so the number kinds follow the sign as in
// parse_document.
Result<nlohmann::json, JsonError> parse_value(std::string_view text) {
  auto doc = VREL_TRY(parse_document(text));
  return to_json(doc.root());
}

Result<nlohmann::ordered_json, JsonError> parse_ordered_value(std::string_view text) {
  auto doc = VREL_TRY(parse_document(text));
  return to_ordered_json(doc.root());
}

}  // namespace vrel::base::json
