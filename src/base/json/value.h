// Value: one node of a parsed document as the record reader sees it, with the error texts of
// the reader (wrong type, wrong value, wrong length, ...) placed at that node. A cheap view:
// the Document or Node it points into must outlive it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json/document.h"
#include "base/json/error.h"

namespace vrel::base::json {

// How a found value is named in "invalid type: {found}, expected {what}": "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map". A
// found text is quoted through base::quote_found, as is the found text of unknown_variant.
std::string describe_found(const Node& node);
// The same without the value, for secrets: "boolean", "integer", "floating point", "string".
std::string describe_kind(const Node& node);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

class Value {
 public:
  // lines is null for values that did not come from a text: their errors carry no position,
  // and a record given as a too long array reads "invalid length" instead of a syntax fault.
  Value(const Node& node, const LineIndex* lines) : node_(&node), lines_(lines) {}
  // The same for a value that is a secret (is_secret_member), for readers that track the keys
  // above a value themselves: found values are then described by their kind alone.
  Value(const Node& node, const LineIndex* lines, bool secret)
      : node_(&node), lines_(lines), redacted_(secret) {}

  // Whether the value of a member is a secret: its key is one (base::is_secret_key), or the
  // object it stands in is a secret or stands under one.
  static bool is_secret_member(bool in_secret, std::string_view key);

  const Node& node() const { return *node_; }
  Node::Kind kind() const { return node_->kind; }
  bool from_text() const { return lines_ != nullptr; }
  Value child(const Node& node) const { return Value(node, lines_, redacted_); }
  // The value of an object member; a secret when its key is (base::is_secret_key) or this is.
  Value member(const Member& member) const;
  // An element of a record given as an array of its values, standing for the field `key`: a
  // secret when that key is one or this is, as the same value given under its key would be.
  Value field_at(const Node& node, std::string_view key) const {
    return Value(node, lines_, is_secret_member(redacted_, key));
  }
  // The tag of a tagged record: never a secret, even in a secret, since it names which of a fixed
  // list of forms the record takes, and one outside the list is quoted so that its reader sees
  // what form was written.
  Value variant_tag(const Node& node) const { return Value(node, lines_, false); }

  // Failures about this value as a whole: placed after a scalar, before a container.
  JsonError invalid_type(std::string_view expected) const;
  JsonError invalid_value(std::string_view expected) const;
  JsonError unknown_variant(std::string_view found, std::span<const std::string_view> names) const;
  JsonError custom(std::string message) const;

  // Failures of a record read from this object or array.
  JsonError missing_field(std::string_view key) const;    // placed at the closing brace
  JsonError duplicate_field(const Member& member) const;  // placed at the repeated key
  JsonError invalid_length(std::size_t length, std::string_view expected) const;
  JsonError trailing_element(std::size_t index) const;  // the array is too long

  JsonError at_offset(std::string message, std::size_t offset) const;

 private:
  std::string found() const;

  const Node* node_;
  const LineIndex* lines_;
  bool redacted_ = false;
};

}  // namespace vrel::base::json
