// Writes one YAML document in block style through libyaml's emitter. Texts that would read back
// as another type are single-quoted, texts with line breaks become literal blocks, so every
// written text reads back unchanged. One Writer per document, used by one thread.
//
// Usage, keys in the order the record declares them:
//   void write_yaml(yaml::Writer& w, const Table& t) {
//     auto map = w.mapping();
//     w.field("name", t.name);
//     if (t.rows) w.field("rows", *t.rows);
//     w.field("tags", t.tags);             // std::map: ascending keys
//     w.field("tier", t.tier);             // an enum with yaml_enum_texts
//   }
//   std::string text = VREL_TRY(yaml::to_yaml(table));
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/yaml/error.h"
#include "base/yaml/reader.h"

namespace vrel::base::yaml {

// Whether a text must be quoted to read back as that text: empty, null, boolean or number by
// the core schema, and, for readers of the older YAML rules, yes/no/on/off words, texts shaped
// like numbers or dates, and "<<".
bool needs_quotes(std::string_view text);

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_mapping();
  void end_mapping();
  void begin_sequence();
  void end_sequence();

  // Ends the collection when it goes out of scope.
  class [[nodiscard]] Scope {
   public:
    ~Scope() { mapping_ ? writer_.end_mapping() : writer_.end_sequence(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class Writer;
    Scope(Writer& writer, bool mapping) : writer_(writer), mapping_(mapping) {}
    Writer& writer_;
    bool mapping_;
  };
  Scope mapping() {
    begin_mapping();
    return Scope(*this, true);
  }
  Scope sequence() {
    begin_sequence();
    return Scope(*this, false);
  }

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void integer(int64_t value);
  void unsigned_integer(uint64_t value);
  void real(double value);

  // Any value with a write_yaml overload (found by argument-dependent lookup).
  template <class T>
  void value(const T& v) {
    write_yaml(*this, v);
  }
  // A key and its value, inside a mapping.
  template <class T>
  void field(std::string_view key, const T& v) {
    string(key);
    value(v);
  }

  // Ends the document; the text, or the emitter's first failure (unbalanced collections, text
  // that is not UTF-8). The Writer is done afterwards.
  Result<std::string, Error> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

void write_yaml(Writer& w, std::string_view text);
void write_yaml(Writer& w, const std::string& text);
void write_yaml(Writer& w, const char* text);
void write_yaml(Writer& w, bool value);
void write_yaml(Writer& w, double value);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void write_yaml(Writer& w, T value) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(value);
  } else {
    w.unsigned_integer(value);
  }
}

template <TextEnum E>
void write_yaml(Writer& w, E value) {
  w.string(enum_text(value));
}

// Absent optionals are written as null; leave the key out instead where a record says so.
template <class T>
void write_yaml(Writer& w, const std::optional<T>& value) {
  if (value) {
    w.value(*value);
  } else {
    w.null();
  }
}

template <class T>
void write_yaml(Writer& w, const std::vector<T>& values) {
  auto seq = w.sequence();
  for (const T& v : values) w.value(v);
}

// Maps are written in their iteration order: ascending keys for std::map.
template <class T, class Compare, class Alloc>
void write_yaml(Writer& w, const std::map<std::string, T, Compare, Alloc>& values) {
  auto map = w.mapping();
  for (const auto& [k, v] : values) w.field(k, v);
}
template <class T, class Hash, class Eq, class Alloc>
void write_yaml(Writer& w, const std::unordered_map<std::string, T, Hash, Eq, Alloc>& values) {
  auto map = w.mapping();
  for (const auto& [k, v] : values) w.field(k, v);
}

// One value as a whole document.
template <class T>
Result<std::string, Error> to_yaml(const T& value) {
  Writer w;
  w.value(value);
  return w.finish();
}

}  // namespace vrel::base::yaml
