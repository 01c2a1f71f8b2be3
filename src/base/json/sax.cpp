/*
 * Runs nlohmann's SAX parser over a text through an iterator that records how far it has read, so
 * each event and each syntax fault gets a byte offset. The Walker turns parser events into Nodes
 * with begin and end offsets for the SaxHandler, keeps a stack of open containers for the depth
 * limit and for messages, and maps the library's exceptions onto fixed message texts. sax_walk
 * reports the handler's stop error ahead of a syntax fault, and turns the fault offset into a line
 * and column.
 */
#include "base/json/sax.h"

#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Bytes that can occur inside a JSON number; used to decide whether the byte read after a number
// was part of it.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Turns the parser's events into placed events for the handler, and its faults into the
// messages users of this system read everywhere else.
class Walker {
 public:
  using json = nlohmann::json;

  Walker(std::string_view text, const char** mark, SaxHandler& handler)
      : text_(text), mark_(mark), handler_(handler) {}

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
  bool start_object(std::size_t) { return open(false); }
  bool key(json::string_t& key) {
    // Reading has just passed the key's closing quote, which becomes both the key's end and the
    // point from which the next value's start is sought.
    last_ = consumed();
    return forward(handler_.key(key, last_));
  }
  bool end_object() { return close(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(true); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    Fault fault = describe_syntax_error(last_token, ex);
    return fail(std::move(fault.message), fault.offset);
  }

  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }
  const std::string& message() const { return message_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t begin = 0;
    bool has_items = false;
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

  // Where the next token starts: past the whitespace (and, for a value, the separators) after
  // the last event.
  std::size_t token_begin(bool skip_separators) const {
    // For `[1, 2` with last_ just after the 1 (offset 2), skipping the comma and space lands on
    // offset 4, the 2.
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

  bool forward(bool go_on) {
    // The handler answering false stops the parser; stopped_ lets sax_walk report the handler's
    // error instead of a syntax fault.
    if (!go_on) stopped_ = true;
    return go_on;
  }

  void emitted(std::size_t end) {
    last_ = end;
    // Marks the innermost container as holding an item, which the end-of-input message uses to
    // tell `[` from `[1,`.
    if (!open_.empty()) open_.back().has_items = true;
  }

  bool scalar(Node n) {
    n.begin = value_begin();
    n.end = consumed();
    emitted(n.end);
    return forward(handler_.scalar(n));
  }

  // The parser reads one byte past a number before reporting it.
  bool number(Node n) {
    n.begin = value_begin();
    std::size_t end = consumed();
    // For `12,` the parser has also read the comma, so consumed is 3 and the end steps back to 2;
    // at the end of the text the last byte is a digit and stays.
    if (end > n.begin && !is_number_byte(text_[end - 1])) --end;
    n.end = end;
    emitted(n.end);
    return forward(handler_.scalar(n));
  }

  bool open(bool array) {
    // Checked before pushing, so at most kMaxDepth containers are open and the 129th opening
    // bracket fails.
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded", consumed());
    const std::size_t begin = consumed() - 1;
    open_.push_back(Frame{array, begin, false});
    // Token searches now start after the bracket, which is also what tells an empty `[` apart at
    // end of input.
    last_ = consumed();
    return forward(array ? handler_.start_array(begin) : handler_.start_object(begin));
  }

  bool close(bool array) {
    // Popped before emitted, so the closed container counts as an item of its parent.
    open_.pop_back();
    const std::size_t end = consumed();
    emitted(end);
    return forward(array ? handler_.end_array(end) : handler_.end_object(end));
  }

  bool fail(std::string message, std::size_t offset) {
    // Only the first fault is kept; later calls still return false so the parser stops.
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      error_offset_ = offset;
    }
    return false;
  }

  bool inside_array() const { return !open_.empty() && open_.back().array; }

  struct Fault {
    std::string message;
    std::size_t offset;  // the last byte that belongs to the fault
  };

  // Placed where the scanner stopped (a bad or missing byte) or at the first byte of an
  // unexpected token.
  Fault describe_syntax_error(const std::string& last_token,
                              const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    const std::size_t here = consumed();
    // An offset counts bytes read, so a token starting at index k is given as k + 1, which at()
    // shows as that byte's column.
    const std::size_t next_token = token_begin(false) + 1;
    const std::size_t next_value = value_begin() + 1;
    if (ex.id == 406) return {"number out of range", here};
    if (contains(what, "; expected end of input")) return {"trailing characters", next_token};
    // Faults inside one token are placed where the scanner stopped; faults about the order of
    // tokens further down are placed at the next token or value.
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
      // Only a bad literal that began like true, false or null, such as `tru`, is a bad ident; any
      // other stray byte is a missing value.
      if (contains(what, "invalid literal") && !last_token.empty() &&
          (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n')) {
        return {"expected ident", here};
      }
      return {"expected value", here};
    }
    const bool eof = contains(what, "unexpected end of input");
    if (contains(what, "while parsing object key")) {
      if (eof) return {"EOF while parsing an object", here};
      // In `{"a":1,}` the `}` comes where a key is needed, so the fault points at the `}` after
      // the comma.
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
          inside_array() && !open_.back().has_items && last_ == open_.back().begin + 1;
      // For a text of just `[` the frame begins at 0 and last_ is 1, so just_opened holds; for
      // `[1,` the frame already has an item.
      return {just_opened ? "EOF while parsing a list" : "EOF while parsing a value", here};
    }
    // For `[1,]` last_ is 2, skipping the comma gives 3, the `]`, reported as offset 4.
    if (contains(what, "unexpected ']'") && inside_array()) return {"trailing comma", next_value};
    return {"expected value", next_value};
  }

  std::string_view text_;
  const char** mark_;
  SaxHandler& handler_;
  std::vector<Frame> open_;
  std::size_t last_ = 0;
  bool failed_ = false;
  bool stopped_ = false;
  std::string message_;
  std::size_t error_offset_ = 0;
};

}  // namespace

Result<void, JsonError> sax_walk(std::string_view text, SaxHandler& handler) {
  const char* mark = text.data();
  Walker walker(text, &mark, handler);
  TrackingIterator first(text.data(), &mark);
  TrackingIterator last(text.data() + text.size(), &mark);
  try {
    nlohmann::json::sax_parse(first, last, &walker);
  } catch (const std::exception& e) {
    return Err{JsonError{std::string("JSON reader failure: ") + e.what(), std::nullopt}};
  }
  // Checked first so that a walk the handler stopped reports the handler's own error.
  if (walker.stopped()) return Err{handler.stop_error()};
  if (walker.failed()) {
    // The line index is built only on failure, so a successful walk never scans the text for
    // newlines.
    return Err{JsonError{walker.message(), LineIndex(text).at(walker.error_offset())}};
  }
  return {};
}

}  // namespace vrel::base::json
