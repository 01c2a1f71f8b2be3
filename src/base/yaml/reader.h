// The record reader of both read modes. A Cursor is a node plus how to read it and how to report
// a failure there; records declare their fields once and the reader walks the mapping.
// Cursors are stack values that refer to their parents: use them only during the read call and
// keep a cursor alive while its children are in use.
//
// Usage: declare a record, its enums and its tagged variants next to the types.
//
//   enum class Tier { kGold, kSilver };
//   constexpr std::array<yaml::EnumText<Tier>, 2> yaml_enum_texts(Tier) {
//     return {{{"gold", Tier::kGold}, {"silver", Tier::kSilver}}};
//   }
//   struct Owner { std::string team; };
//   struct Table {
//     std::string name;                          // required
//     std::optional<uint64_t> rows;              // optional: absent or null leaves it empty
//     std::map<std::string, std::string> tags;   // default (empty): null is refused
//     Tier tier = Tier::kGold;                   // default: the member's initial value
//     Owner owner;
//     std::optional<Duration> ttl;               // read by a custom reader, see below
//   };
//   Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Owner& o) {
//     return c.read_record("struct Owner", [&](yaml::Fields& f) { f.required("team", o.team); });
//   }
//   Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Table& t) {
//     return c.read_record("struct Table", [&](yaml::Fields& f) {
//       f.required("name", t.name);
//       f.field("rows", t.rows);
//       f.field("tags", t.tags);
//       f.field("tier", t.tier);
//       f.required("owner", t.owner);
//       f.field("ttl", t.ttl, read_duration);  // a custom reader: (const Cursor&, T&)
//     });
//   }
//   // A tagged variant: the tag may stand anywhere in the mapping; the callback declares the
//   // chosen variant's fields.
//   Result<void, yaml::Error> read_yaml(const yaml::Cursor& c, Shape& s) {
//     static constexpr std::array<std::string_view, 2> kTypes = {"Circle", "Square"};
//     return c.read_tagged("type", "internally tagged enum Shape", kTypes,
//                          [&](size_t variant, yaml::Fields& f) {
//       if (variant == 0) f.required("radius", s.emplace<Circle>().radius);
//       else f.required("side", s.emplace<Square>().side);
//     });
//   }
//   // Reading a document: Cursor::tagged for resource files, Cursor::direct for the files the
//   // system writes itself and for the workspace configuration.
//   Table table;
//   VREL_TRY_VOID(read_yaml(yaml::Cursor::direct(document.root()), table));
//
// A custom field check fails through the cursor, so the mode's path and position rules apply:
//   if (text.empty()) return Err{c.fail("value was empty")};
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/yaml/error.h"
#include "base/yaml/node.h"

namespace vrel::base::yaml {

enum class Mode : uint8_t {
  // Resource files: text fields take only YAML strings; failures carry no path or position,
  // except those about the document node itself and its tag.
  kTagged,
  // Files the system writes and the workspace configuration: any scalar is its text, an empty
  // value stands for an empty mapping or sequence, and every failure carries the key path and
  // the position.
  kDirect,
};

class Fields;

class Cursor {
 public:
  static Cursor tagged(Node root) { return Cursor(root, Mode::kTagged, true); }
  static Cursor direct(Node root) { return Cursor(root, Mode::kDirect, false); }

  Node node() const { return node_; }
  Mode mode() const { return mode_; }

  // Cursors for a mapping value under `key` (which must outlive the cursor) or a sequence element.
  Cursor child(std::string_view key, Node value) const;
  Cursor child(size_t index, Node value) const;

  // "spec.onDrift[0].conditions"; empty at the document root.
  std::string path() const;

  // This value as a secret: failures here and below describe a found value by its type alone
  // ("invalid type: string, expected ..."). Values under a key that base::is_secret_key names
  // are secrets without being marked.
  Cursor redacted() const;
  bool is_redacted() const { return redacted_; }
  // describe() of this value, or describe_kind() when it is a secret.
  std::string found() const;

  // A failure of this value, located (path and position) as the mode says.
  Error fail(std::string message) const;
  // The same at another position of this value (a key inside this mapping).
  Error fail(std::string message, Mark mark) const;
  // "invalid type: {found}, expected {expected}".
  Error invalid_type(std::string_view expected) const;

  // The value's text: a YAML string in tagged mode, any scalar in direct mode; anything else
  // fails with invalid_type(expected).
  Result<std::string_view, Error> text(std::string_view expected = "a string") const;
  // A key of this mapping read as text by the same rules; a failure names this mapping's path
  // and the key's position.
  Result<std::string_view, Error> key_text(Node key) const;

  // Direct mode reads an empty value (`key:` with nothing after it) or an empty document as an
  // empty mapping or sequence.
  bool is_empty_collection() const;

  // A mapping read as a record: `declare(Fields&)` binds the fields, then the mapping is walked.
  template <class Declare>
  Result<void, Error> read_record(std::string_view expecting, Declare&& declare) const;

  // An internally tagged record: the value of `tag_key` (anywhere in the mapping) picks one of
  // `variants` by exact comparison, then `declare(size_t variant, Fields&)` binds that variant's
  // fields and the other keys are read as them.
  template <class Declare>
  Result<void, Error> read_tagged(std::string_view tag_key, std::string_view expecting,
                                  std::span<const std::string_view> variants,
                                  Declare&& declare) const;

  // Looks up the variant only (for callers that dispatch themselves).
  Result<size_t, Error> select_variant(std::string_view tag_key, std::string_view expecting,
                                       std::span<const std::string_view> variants) const;

  // Reads this value by the strict rules of tagged mode whatever this cursor's mode, through
  // `read(const Cursor&)`: records that the system writes but that keep their types (the
  // conditions and the connection of a compiled asset) must not take `123` as a text. Under a
  // direct-mode cursor a failure still names the key path and the position, as direct mode does.
  template <class Read>
  Result<void, Error> read_strictly(Read&& read) const;

 private:
  friend class Fields;
  enum class Link : uint8_t { kRoot, kKey, kIndex };

  // A failure of a strict read below this value, placed under this value's path and, when it
  // has none of its own, at this value's position.
  Error located_here(Error inner) const;

  Cursor(Node node, Mode mode, bool document_level)
      : node_(node), mode_(mode), document_level_(document_level) {}
  bool located() const { return mode_ == Mode::kDirect || document_level_; }
  // Failures of a record's keys (missing, duplicate) are located in direct mode only.
  Error record_fail(std::string message, Mark mark) const;

  Node node_;
  const Cursor* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  Link link_ = Link::kRoot;
  Mode mode_;
  bool document_level_;
  bool redacted_ = false;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);
// "unknown variant `{value}`, expected {expected_one_of(names)}", the value quoted through
// base::quote_found.
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);

template <class T>
using FieldReader = Result<void, Error> (*)(const Cursor&, T&);

class Fields {
 public:
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // A key that must be present ("missing field `k`" after the mapping otherwise).
  template <class T>
  void required(std::string_view key, T& dest, std::type_identity_t<FieldReader<T>> reader = {}) {
    add(key, &dest, &read_plain<T>, reinterpret_cast<Erased>(reader), true);
  }
  // A key with a default: absent leaves `dest` as it is; null is read like any other value (and
  // refused by everything except a direct-mode text).
  template <class T>
  void field(std::string_view key, T& dest, std::type_identity_t<FieldReader<T>> reader = {}) {
    add(key, &dest, &read_plain<T>, reinterpret_cast<Erased>(reader), false);
  }
  // An optional key: absent or null leaves `dest` empty.
  template <class T>
  void field(std::string_view key, std::optional<T>& dest,
             std::type_identity_t<FieldReader<T>> reader = {}) {
    add(key, &dest, &read_optional<T>, reinterpret_cast<Erased>(reader), false);
  }

  // Walks the mapping; keys equal to `skip_key` (a tag already read) are passed over.
  Result<void, Error> run(const Cursor& mapping, std::string_view expecting,
                          std::optional<std::string_view> skip_key = std::nullopt);

 private:
  using Erased = void (*)();
  using Thunk = Result<void, Error> (*)(const Cursor&, void*, Erased);
  struct Binding {
    std::string_view key;
    void* dest;
    Thunk thunk;
    Erased reader;
    bool required;
    bool seen;
  };
  static constexpr size_t kCapacity = 32;

  void add(std::string_view key, void* dest, Thunk thunk, Erased reader, bool required);

  template <class T>
  static Result<void, Error> read_plain(const Cursor& c, void* dest, Erased reader);
  template <class T>
  static Result<void, Error> read_optional(const Cursor& c, void* dest, Erased reader);

  std::array<Binding, kCapacity> bindings_;
  size_t count_ = 0;
};

// ---- Readers of the value types. Found by argument-dependent lookup, so a type of another
// namespace joins by declaring `read_yaml(const yaml::Cursor&, T&)` next to itself.

Result<void, Error> read_yaml(const Cursor& c, std::string& out);
Result<void, Error> read_yaml(const Cursor& c, bool& out);
Result<void, Error> read_yaml(const Cursor& c, double& out);
// The raw node, for fields that check their value themselves later; valid while the document is.
Result<void, Error> read_yaml(const Cursor& c, Node& out);

// A field reader (for Fields::field or required) that reads the value as a secret throughout.
template <class T>
Result<void, Error> read_redacted(const Cursor& c, T& out) {
  return read_yaml(c.redacted(), out);
}

namespace detail {
Result<void, Error> check_integer(const Cursor& c, std::string_view name, bool is_signed,
                                  uint64_t max_positive, uint64_t& magnitude, bool& negative);
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
Result<size_t, Error> read_enum_index(const Cursor& c, std::span<const std::string_view> names);
}  // namespace detail

// Integers: a YAML integer in range ("invalid type: ..., expected u64" for anything else,
// "invalid value: integer `-1`, expected u64" out of range).
template <std::integral T>
requires(!std::same_as<T, bool>) Result<void, Error> read_yaml(const Cursor& c, T& out) {
  uint64_t magnitude = 0;
  bool negative = false;
  VREL_TRY_VOID(detail::check_integer(c, detail::integer_name<T>(), std::is_signed_v<T>,
                                      static_cast<uint64_t>(std::numeric_limits<T>::max()),
                                      magnitude, negative));
  out = negative ? static_cast<T>(-static_cast<T>(magnitude - 1) - 1) : static_cast<T>(magnitude);
  return {};
}

// Enumerations: declare `yaml_enum_texts(E)` next to E (see the usage example); the texts match
// exactly. A value that is not a YAML string fails as "expected string or map" in tagged mode.
template <class E>
struct EnumText {
  std::string_view text;
  E value;
};
template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  yaml_enum_texts(e);
};

template <TextEnum E>
Result<void, Error> read_yaml(const Cursor& c, E& out) {
  constexpr auto texts = yaml_enum_texts(E{});
  std::array<std::string_view, texts.size()> names;
  for (size_t i = 0; i < texts.size(); ++i) names[i] = texts[i].text;
  size_t index = VREL_TRY(detail::read_enum_index(c, names));
  out = texts[index].value;
  return {};
}

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  for (const auto& t : yaml_enum_texts(E{})) {
    if (t.value == value) return t.text;
  }
  return {};
}

template <class T>
Result<void, Error> read_yaml(const Cursor& c, std::optional<T>& out) {
  if (c.node().is_null()) {
    out.reset();
    return {};
  }
  return read_yaml(c, out.emplace());
}

// Sequences ("a sequence").
template <class T>
Result<void, Error> read_yaml(const Cursor& c, std::vector<T>& out) {
  out.clear();
  if (c.is_empty_collection()) return {};
  Node n = c.node();
  if (!n.is_sequence()) return Err{c.invalid_type("a sequence")};
  size_t size = n.size();
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    VREL_TRY_VOID(read_yaml(c.child(i, n.element(i)), out.emplace_back()));
  }
  return {};
}

namespace detail {
// Maps with text keys ("a map"); a repeated key keeps its last value.
template <class Map>
Result<void, Error> read_string_map(const Cursor& c, Map& out) {
  out.clear();
  if (c.is_empty_collection()) return {};
  Node n = c.node();
  if (!n.is_mapping()) return Err{c.invalid_type("a map")};
  for (size_t i = 0, size = n.size(); i < size; ++i) {
    std::string_view key = VREL_TRY(c.key_text(n.key_at(i)));
    typename Map::mapped_type value{};
    VREL_TRY_VOID(read_yaml(c.child(key, n.value_at(i)), value));
    out.insert_or_assign(std::string(key), std::move(value));
  }
  return {};
}
}  // namespace detail

template <class T, class Compare, class Alloc>
Result<void, Error> read_yaml(const Cursor& c, std::map<std::string, T, Compare, Alloc>& out) {
  return detail::read_string_map(c, out);
}
template <class T, class Hash, class Eq, class Alloc>
Result<void, Error> read_yaml(const Cursor& c,
                              std::unordered_map<std::string, T, Hash, Eq, Alloc>& out) {
  return detail::read_string_map(c, out);
}

// ---- Template members.

template <class Read>
Result<void, Error> Cursor::read_strictly(Read&& read) const {
  if (mode_ == Mode::kTagged) return read(*this);
  Result<void, Error> strict = read(Cursor::tagged(node_));
  if (strict.ok()) return {};
  return Err{located_here(std::move(strict).error())};
}

template <class Declare>
Result<void, Error> Cursor::read_record(std::string_view expecting, Declare&& declare) const {
  Fields fields;
  declare(fields);
  return fields.run(*this, expecting);
}

template <class Declare>
Result<void, Error> Cursor::read_tagged(std::string_view tag_key, std::string_view expecting,
                                        std::span<const std::string_view> variants,
                                        Declare&& declare) const {
  size_t variant = VREL_TRY(select_variant(tag_key, expecting, variants));
  Fields fields;
  declare(variant, fields);
  return fields.run(*this, expecting, tag_key);
}

template <class T>
Result<void, Error> Fields::read_plain(const Cursor& c, void* dest, Erased reader) {
  T& out = *static_cast<T*>(dest);
  if (reader) return reinterpret_cast<FieldReader<T>>(reader)(c, out);
  return read_yaml(c, out);
}

template <class T>
Result<void, Error> Fields::read_optional(const Cursor& c, void* dest, Erased reader) {
  auto& out = *static_cast<std::optional<T>*>(dest);
  if (c.node().is_null()) {
    out.reset();
    return {};
  }
  T& value = out.emplace();
  if (reader) return reinterpret_cast<FieldReader<T>>(reader)(c, value);
  return read_yaml(c, value);
}

}  // namespace vrel::base::yaml
