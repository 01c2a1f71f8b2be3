#include "base/json/document.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vrel::base::json {
namespace {

// Reads the text for the parser and remembers how far it got, so every event and every
// syntax fault can be placed in the text.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** mark_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Builds the Node tree from the parser's events. Containers under construction live on a
// stack of their own and are moved into their parent when they close.
class Builder {
 public:
  using json = nlohmann::json;

  Builder(std::string_view text, const char** mark) : text_(text), mark_(mark) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = value;
    return scalar(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    n.kind = Node::Kind::kSigned;
    n.signed_value = value;
    return number(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.unsigned_value = value;
    return number(std::move(n));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node n;
    n.kind = Node::Kind::kFloat;
    n.float_value = value;
    return number(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(value);
    return scalar(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("expected value", consumed()); }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(json::string_t& key) {
    Frame& top = open_.back();
    top.key = std::move(key);
    top.key_end = consumed();
    last_ = top.key_end;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    Fault fault = describe_syntax_error(last_token, ex);
    return fail(std::move(fault.message), fault.offset);
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  std::size_t error_offset() const { return error_offset_; }
  Node take_root() { return std::move(root_); }

 private:
  struct Frame {
    Node node;
    std::string key;
    std::size_t key_end = 0;
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

  // Where the next token starts: past the whitespace (and, for a value, the separators) after
  // the last event.
  std::size_t token_begin(bool skip_separators) const {
    std::size_t i = last_;
    while (i < text_.size()) {
      char c = text_[i];
      bool skip = c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                  (skip_separators && (c == ',' || c == ':'));
      if (!skip) break;
      ++i;
    }
    return i;
  }
  std::size_t value_begin() const { return token_begin(true); }

  bool scalar(Node n) {
    n.begin = value_begin();
    n.end = consumed();
    return emit(std::move(n));
  }

  // The parser reads one byte past a number before reporting it.
  bool number(Node n) {
    n.begin = value_begin();
    std::size_t end = consumed();
    if (end > n.begin && !is_number_byte(text_[end - 1])) --end;
    n.end = end;
    return emit(std::move(n));
  }

  bool open(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded", consumed());
    Frame frame;
    frame.node.kind = kind;
    frame.node.begin = consumed() - 1;
    open_.push_back(std::move(frame));
    last_ = consumed();
    return true;
  }

  bool close() {
    Node n = std::move(open_.back().node);
    open_.pop_back();
    n.end = consumed();
    return emit(std::move(n));
  }

  bool emit(Node n) {
    last_ = n.end;
    if (open_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& top = open_.back();
    if (top.node.kind == Node::Kind::kArray) {
      top.node.items.push_back(std::move(n));
    } else {
      top.node.members.push_back(Member{std::move(top.key), top.key_end, std::move(n)});
    }
    return true;
  }

  bool fail(std::string message, std::size_t offset) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      error_offset_ = offset;
    }
    return false;
  }

  bool inside_array() const {
    return !open_.empty() && open_.back().node.kind == Node::Kind::kArray;
  }

  struct Fault {
    std::string message;
    std::size_t offset;  // the last byte that belongs to the fault
  };

  // Words the parser's fault the way users of this system read them everywhere else, placed
  // where the scanner stopped (a bad or missing byte) or at the first byte of an unexpected
  // token.
  Fault describe_syntax_error(const std::string& last_token,
                              const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    const std::size_t here = consumed();
    const std::size_t next_token = token_begin(false) + 1;
    const std::size_t next_value = value_begin() + 1;
    if (ex.id == 406) return {"number out of range", here};
    if (contains(what, "; expected end of input")) return {"trailing characters", next_token};
    if (contains(what, "; last read:")) {  // the scanner refused the token itself
      if (contains(what, "missing closing quote")) return {"EOF while parsing a string", here};
      if (contains(what, "control character")) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", here};
      }
      if (contains(what, "forbidden character after backslash") ||
          contains(what, "must be followed by 4 hex digits")) {
        return {"invalid escape", here};
      }
      if (contains(what, "U+D800..U+DBFF must be followed")) {
        return {"lone leading surrogate in hex escape", here};
      }
      if (contains(what, "surrogate") || contains(what, "ill-formed UTF-8")) {
        return {"invalid unicode code point", here};
      }
      if (contains(what, "invalid number")) return {"invalid number", here};
      if (contains(what, "invalid literal") && !last_token.empty() &&
          (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n')) {
        return {"expected ident", here};
      }
      return {"expected value", here};
    }
    const bool eof = contains(what, "unexpected end of input");
    if (contains(what, "while parsing object key")) {
      if (eof) return {"EOF while parsing an object", here};
      if (contains(what, "unexpected '}'")) return {"trailing comma", next_value};
      return {"key must be a string", next_value};
    }
    if (contains(what, "while parsing object separator")) {
      if (eof) return {"EOF while parsing an object", here};
      return {"expected `:`", next_token};
    }
    if (contains(what, "while parsing object -")) {
      if (eof) return {"EOF while parsing an object", here};
      return {"expected `,` or `}`", next_token};
    }
    if (contains(what, "while parsing array")) {
      if (eof) return {"EOF while parsing a list", here};
      return {"expected `,` or `]`", next_token};
    }
    if (eof) {
      // Right after "[" the list itself is unfinished; after "," a value is missing.
      bool just_opened =
          inside_array() && open_.back().node.items.empty() && last_ == open_.back().node.begin + 1;
      return {just_opened ? "EOF while parsing a list" : "EOF while parsing a value", here};
    }
    if (contains(what, "unexpected ']'") && inside_array()) return {"trailing comma", next_value};
    return {"expected value", next_value};
  }

  std::string_view text_;
  const char** mark_;
  std::vector<Frame> open_;
  Node root_;
  std::size_t last_ = 0;
  bool failed_ = false;
  std::string message_;
  std::size_t error_offset_ = 0;
};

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
      for (const Member& m : node.members) out[m.key] = node_to<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}

template <class J>
Node node_from(const J& value) {
  Node n;
  switch (value.type()) {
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
        n.members.push_back(Member{it.key(), Node::kNoOffset, node_from(it.value())});
      }
      break;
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

Result<Document, JsonError> parse_document(std::string_view text) {
  const char* mark = text.data();
  Builder builder(text, &mark);
  TrackingIterator first(text.data(), &mark);
  TrackingIterator last(text.data() + text.size(), &mark);
  LineIndex lines(text);
  try {
    nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& e) {
    return Err{JsonError{std::string("JSON reader failure: ") + e.what(), std::nullopt}};
  }
  if (builder.failed()) {
    return Err{JsonError{builder.message(), lines.at(builder.error_offset())}};
  }
  return Document(builder.take_root(), std::move(lines));
}

nlohmann::json to_json(const Node& node) { return node_to<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered_json(const Node& node) {
  return node_to<nlohmann::ordered_json>(node);
}
Node from_json(const nlohmann::json& value) { return node_from(value); }
Node from_json(const nlohmann::ordered_json& value) { return node_from(value); }

Result<nlohmann::json, JsonError> parse_value(std::string_view text) {
  auto doc = VREL_TRY(parse_document(text));
  return to_json(doc.root());
}

Result<nlohmann::ordered_json, JsonError> parse_ordered_value(std::string_view text) {
  auto doc = VREL_TRY(parse_document(text));
  return to_ordered_json(doc.root());
}

}  // namespace vrel::base::json
