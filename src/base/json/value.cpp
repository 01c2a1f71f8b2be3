/*
 * Names found JSON values for reader errors and places each error at a position in the source
 * text. describe_found and describe_kind give the found part of a message, and one_of gives the
 * expected part. Each Value error method joins these into one message and hands it to custom or
 * at_offset, which map the node's byte offset to a position through the LineIndex when the value
 * came from a text. The redacted flag passes from a Value to its members and children, so below a
 * secret key every found value is named by its kind alone.
 */
#include "base/json/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/secret_keys.h"

namespace vrel::base::json {
namespace {

// Shortest text that reads back as the same double, always with a decimal point or an
// exponent so that it never looks like an integer: 1.0, 0.001, 1e20, 1.5e-7.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as v, in
  // scientific form: 1.5 becomes "1.5e+00".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent text keeps its sign and leading zeros, such as "+00" or "-07"; atoi reads both.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the value is 0.DIGITS times ten to the power kk
  const int k = kk - n;
  // Example 1.5: digits "15" and exponent 0 give kk = 1 and k = -1, so the next branch writes
  // "1.5". For 100, digits "1" and kk = 3 give k = 2, and this branch writes "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

std::string describe_found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::kUnsigned:
      return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Kind::kSigned:
      return fmt::format("integer `{}`", node.signed_value);
    case Node::Kind::kFloat:
      return "floating point " + quote_found(format_float(node.float_value), Marks::kBack);
    case Node::Kind::kString:
      return "string " + quote_found(node.text, Marks::kDouble);
    case Node::Kind::kArray:
      return "sequence";
    case Node::Kind::kObject:
      return "map";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "null";
}

std::string describe_kind(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kBool:
      return "boolean";
    case Node::Kind::kUnsigned:
    case Node::Kind::kSigned:
      return "integer";
    case Node::Kind::kFloat:
      return "floating point";
    case Node::Kind::kString:
      return "string";
    // Null, arrays and objects carry no value to hide, so they read as they do in describe_found.
    default:
      return describe_found(node);
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Handles three or more names; an empty list also lands here and gives just "one of ".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError Value::at_offset(std::string message, std::size_t offset) const {
  // Values built without a LineIndex, and nodes with no recorded offset, give errors with no
  // position.
  if (lines_ == nullptr || offset == Node::kNoOffset) return JsonError{std::move(message), {}};
  return JsonError{std::move(message), lines_->at(offset)};
}

JsonError Value::custom(std::string message) const {
  // A container's error points at its opening bracket, and a scalar's error points just past its
  // last byte.
  return at_offset(std::move(message), node_->is_container() ? node_->begin : node_->end);
}

bool Value::is_secret_member(bool in_secret, std::string_view key) {
  return in_secret || is_secret_key(key);
}

Value Value::member(const Member& member) const {
  // Redaction only spreads downward: a secret object makes every member secret, whatever the
  // member's key.
  return Value(member.value, lines_, is_secret_member(redacted_, member.key));
}

std::string Value::found() const {
  return redacted_ ? describe_kind(*node_) : describe_found(*node_);
}

JsonError Value::invalid_type(std::string_view expected) const {
  return custom(fmt::format("invalid type: {}, expected {}", found(), expected));
}

JsonError Value::invalid_value(std::string_view expected) const {
  return custom(fmt::format("invalid value: {}, expected {}", found(), expected));
}

JsonError Value::unknown_variant(std::string_view found,
                                 std::span<const std::string_view> names) const {
  // In a secret the written tag is left out, but the list of allowed names is still given.
  if (redacted_) return custom(fmt::format("unknown variant, expected {}", one_of(names)));
  if (names.empty()) {
    return custom(
        fmt::format("unknown variant {}, there are no variants", quote_found(found, Marks::kBack)));
  }
  return custom(fmt::format("unknown variant {}, expected {}", quote_found(found, Marks::kBack),
                            one_of(names)));
}

JsonError Value::missing_field(std::string_view key) const {
  // Placed at the end of the object, one past its closing brace.
  return at_offset(fmt::format("missing field `{}`", key), node_->end);
}

JsonError Value::duplicate_field(const Member& member) const {
  // key_end is one past the repeated key's closing quote.
  return at_offset(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

JsonError Value::invalid_length(std::size_t length, std::string_view expected) const {
  return at_offset(fmt::format("invalid length {}, expected {}", length, expected), node_->end);
}

JsonError Value::trailing_element(std::size_t index) const {
  // Without a text there is no extra element to point at, so the whole element count is reported
  // as a length fault.
  if (lines_ == nullptr) {
    return invalid_length(node_->items.size(), "fewer elements in array");
  }
  // index must be below the array's length; nothing here checks it.
  const Node& extra = node_->items[index];
  // One byte into the first extra element: an element starting at offset 10 reports offset 11.
  return at_offset("trailing characters", extra.begin + 1);
}

}  // namespace vrel::base::json
