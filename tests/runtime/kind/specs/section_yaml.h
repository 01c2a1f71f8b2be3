// Test helpers: read a `spec` value the way a resource document or a compiled asset holds it, and
// write a value under a key as a compiled asset does.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/yaml/parser.h"
#include "base/yaml/reader.h"
#include "base/yaml/writer.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::kind::testing {

namespace yaml = base::yaml;

// Every line of `text` indented by two spaces.
std::string indent(std::string_view text);

// "ok" or the display text of the KindError.
std::string outcome(const base::Result<void, KindError>& result);

// Reads `text`, a mapping holding `key`, and reads that key's value as T in `mode` the way an
// enclosing record would (so tagged failures carry no position, direct ones the key path).
// Returns "ok" or the reader's message.
template <class T>
std::string read_value(yaml::Mode mode, std::string_view key, std::string_view text, T& out) {
  auto doc = yaml::parse_single_document(text);
  if (!doc.ok()) return "syntax: " + doc.error().to_string();
  yaml::Cursor root = mode == yaml::Mode::kTagged ? yaml::Cursor::tagged(doc->root())
                                                  : yaml::Cursor::direct(doc->root());
  auto read = root.read_record("test envelope", [&](yaml::Fields& f) { f.required(key, out); });
  return read.ok() ? "ok" : read.error().to_string();
}

// `body` indented under "spec:", read in tagged mode.
template <class T>
std::string read_spec(std::string_view body, T& out) {
  return read_value(yaml::Mode::kTagged, "spec", "spec:\n" + indent(body), out);
}

template <class T>
std::string read_spec(std::string_view body) {
  T out{};
  return read_spec(body, out);
}

// `value` written under `key` in a one-key mapping, through its write_yaml.
template <class T>
std::string write_under(std::string_view key, const T& value) {
  yaml::Writer w;
  {
    auto map = w.mapping();
    w.field(key, value);
  }
  auto text = w.finish();
  return text.ok() ? *text : "write error: " + text.error().to_string();
}

}  // namespace vrel::runtime::kind::testing
