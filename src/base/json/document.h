// The parsed form of a JSON text that the strict reader works on: a tree that keeps repeated
// keys, the kind of every number and where each value stands in the text. Plain owned values.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/error.h"
#include "base/json/node.h"
#include "base/result.h"

namespace vrel::base::json {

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
