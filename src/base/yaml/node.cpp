/*
 * Reads scalar text, sizes and keyed lookups out of a Document's flat node arrays. It also turns a
 * node into the found-value phrase used in error messages. describe includes the value itself.
 * describe_kind drops the value for the four scalar kinds that carry one and falls back to
 * describe for every other kind.
 */
#include "base/yaml/node.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/yaml/scalar.h"

namespace vrel::base::yaml {

const detail::NodeData Node::kEmpty{};

bool Node::is_scalar() const {
  switch (kind()) {
    case NodeKind::kNull:
    case NodeKind::kBool:
    case NodeKind::kInt:
    case NodeKind::kFloat:
    case NodeKind::kString:
      return true;
    default:
      return false;
  }
}

std::string_view Node::text() const {
  if (!is_scalar()) return {};
  const detail::NodeData& d = data();
  // Every scalar's unescaped text lies back to back in DocumentData::text, and begin and size
  // locate this scalar's part of it.
  return std::string_view(doc_->text).substr(d.begin, d.size);
}

size_t Node::size() const { return is_mapping() || is_sequence() ? data().size : 0; }

Node Node::find(std::string_view key) const {
  if (!is_mapping()) return {};
  // This is a linear scan in document order, so among repeated keys the first one wins, and
  // collection keys never match.
  for (size_t i = 0, n = size(); i < n; ++i) {
    Node k = key_at(i);
    if (k.is_scalar() && k.text() == key) return value_at(i);
  }
  return {};
}

std::string describe(Node node) {
  switch (node.kind()) {
    case NodeKind::kAbsent:
      return "Option value";
    case NodeKind::kNull:
      return "unit value";
    case NodeKind::kBool:
      return node.boolean() ? "boolean `true`" : "boolean `false`";
    case NodeKind::kInt:
      return fmt::format("integer `{}`", format_integer(node.negative(), node.magnitude()));
    case NodeKind::kFloat:
      return "floating point " + base::quote_found(format_float(node.real()), base::Marks::kBack);
    case NodeKind::kString:
      return "string " + base::quote_found(node.text(), base::Marks::kDouble);
    case NodeKind::kSequence:
      return "sequence";
    case NodeKind::kMapping:
      return "map";
  }
  // This is reached only for a kind value outside the enumerators.
  return "unit value";
}

std::string describe_kind(Node node) {
  switch (node.kind()) {
    case NodeKind::kBool:
      return "boolean";
    case NodeKind::kInt:
      return "integer";
    case NodeKind::kFloat:
      return "floating point";
    case NodeKind::kString:
      return "string";
    default:
      return describe(node);
  }
}

}  // namespace vrel::base::yaml
