// Event-by-event reading of one JSON text, for readers that keep only part of a large document:
// every event says where it stands in the text, and syntax faults read and are placed exactly
// as parse_document reports them. Runs on the calling thread; a handler serves one walk at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/json/node.h"
#include "base/result.h"

namespace vrel::base::json {

// Offsets are bytes of the walked text. Every event returns false to end the walk, which then
// fails with stop_error().
class SaxHandler {
 public:
  virtual ~SaxHandler() = default;

  // A null, boolean, number or string with its kind, value, `begin` and `end` set; the handler
  // may take its text.
  virtual bool scalar(Node& value) = 0;
  // `begin` is the offset of the opening bracket.
  virtual bool start_object(std::size_t begin) = 0;
  // `key_end` is one past the key's closing quote; the handler may take the key.
  virtual bool key(std::string& key, std::size_t key_end) = 0;
  // `end` is one past the closing bracket.
  virtual bool end_object(std::size_t end) = 0;
  virtual bool start_array(std::size_t begin) = 0;
  virtual bool end_array(std::size_t end) = 0;

  // Why the handler ended the walk.
  virtual JsonError stop_error() = 0;
};

// Walks exactly one JSON value with optional whitespace around it. Syntax faults and nesting
// deeper than kMaxDepth fail with the messages of parse_document and their position, unless the
// handler stopped the walk before the fault was reached.
Result<void, JsonError> sax_walk(std::string_view text, SaxHandler& handler);

}  // namespace vrel::base::json
