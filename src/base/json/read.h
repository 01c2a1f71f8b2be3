// The strict record reader: declare how a C++ type reads from JSON once, next to the type, and
// read it from a text (errors placed " at line L column C") or from a generic value (no places).
// Pure functions; declarations are constexpr values, safe to use from any thread.
//
// A type T becomes readable through a function found by argument-dependent lookup in T's
// namespace, taking Tag<T>:
//   constexpr auto json_record(Tag<T>)  -> record<T>("struct T", field("a", &T::a), ...)
//   constexpr auto json_tagged(Tag<T>)  -> tagged<T>("internally tagged enum T", "state",
//                                              variant<Ready>("ready"), variant<Gone>("gone"))
//   constexpr auto json_enum(Tag<T>)    -> enumeration<T>("enum T", {{"a", T::kA}, ...})
//   Result<T, JsonError> json_read(Tag<T>, const Value&)   (anything else, by hand)
// Built in: bool, std::string, integers (range-checked), double, std::optional, std::vector,
// string-keyed std::map/std::unordered_map (a repeated key keeps its last value), and
// nlohmann::json / nlohmann::ordered_json for "any value".
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/document.h"
#include "base/json/error.h"
#include "base/json/value.h"
#include "base/result.h"

namespace vrel::base::json {

template <class T>
struct Tag {};

// Record fields. A required field that is missing fails with "missing field `k`", unless its
// member is a std::optional (then it reads as empty, and null does too). A defaulted field
// keeps the member's default when missing, also at the end of the array form.
enum class Presence { kRequired, kDefaulted };

template <class T, class M>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr FieldSpec<T, M> field(std::string_view key, M T::*member) {
  return {key, member, Presence::kRequired};
}
template <class T, class M>
constexpr FieldSpec<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::kDefaulted};
}

// A record read from an object (keys in any order, unknown keys skipped, a repeated key fails
// with "duplicate field `k`") or from an array of its values in field order. `expecting` names
// it in messages, e.g. "struct SyncJob" or "struct variant Status::Drifted".
template <class T, class... Fs>
struct RecordSpec {
  std::string_view expecting;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordSpec<T, Fs...> record(std::string_view expecting, Fs... fields) {
  return {expecting, std::tuple<Fs...>{fields...}};
}

// One variant of a tagged type: V is a record type (with json_record) or, without one, a unit
// variant that ignores every other member. T must be constructible from each V.
template <class V>
struct VariantSpec {
  using type = V;
  std::string_view tag;
};
template <class V>
constexpr VariantSpec<V> variant(std::string_view tag) {
  return {tag};
}

// A type chosen by the text under `tag_key` inside its own object (or by the first element of
// its array form, the variant's values following).
template <class T, class... Vs>
struct TaggedSpec {
  std::string_view expecting;
  std::string_view tag_key;
  std::tuple<VariantSpec<Vs>...> variants;
};

template <class T, class... Vs>
constexpr TaggedSpec<T, Vs...> tagged(std::string_view expecting, std::string_view tag_key,
                                      VariantSpec<Vs>... variants) {
  return {expecting, tag_key, std::tuple<VariantSpec<Vs>...>{variants...}};
}

// A value written as one of a fixed set of texts, matched exactly.
template <class E, std::size_t N>
struct EnumSpec {
  std::string_view expecting;
  std::array<std::pair<std::string_view, E>, N> values;
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(std::string_view expecting,
                                     const std::pair<std::string_view, E> (&values)[N]) {
  EnumSpec<E, N> spec{expecting, {}};
  for (std::size_t i = 0; i < N; ++i) spec.values[i] = values[i];
  return spec;
}

template <class T>
concept HasCustomReader = requires(const Value& v) {
  { json_read(Tag<T>{}, v) } -> std::same_as<Result<T, JsonError>>;
};
template <class T>
concept HasRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept HasTagged = requires {
  json_tagged(Tag<T>{});
};
template <class T>
concept HasEnum = requires {
  json_enum(Tag<T>{});
};

template <class T>
Result<T, JsonError> read(const Value& v);

namespace detail {

template <class T>
struct OptionalTraits : std::false_type {};
template <class X>
struct OptionalTraits<std::optional<X>> : std::true_type {
  using inner = X;
};

template <class T>
struct VectorTraits : std::false_type {};
template <class X, class A>
struct VectorTraits<std::vector<X, A>> : std::true_type {
  using inner = X;
};

template <class T>
struct MapTraits : std::false_type {};
template <class X, class C, class A>
struct MapTraits<std::map<std::string, X, C, A>> : std::true_type {
  using inner = X;
};
template <class X, class H, class Q, class A>
struct MapTraits<std::unordered_map<std::string, X, H, Q, A>> : std::true_type {
  using inner = X;
};

template <class I>
std::string integer_name() {
  return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

template <class I>
Result<I, JsonError> read_integer(const Value& v) {
  const Node& n = v.node();
  if (n.kind == Node::Kind::kUnsigned) {
    if (n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return static_cast<I>(n.unsigned_value);
    }
    return Err{v.invalid_value(integer_name<I>())};
  }
  if (n.kind == Node::Kind::kSigned) {
    if constexpr (std::is_signed_v<I>) {
      if (n.signed_value >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
          n.signed_value <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        return static_cast<I>(n.signed_value);
      }
    } else if (n.signed_value >= 0) {
      if (static_cast<std::uint64_t>(n.signed_value) <=
          static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return static_cast<I>(n.signed_value);
      }
    }
    return Err{v.invalid_value(integer_name<I>())};
  }
  return Err{v.invalid_type(integer_name<I>())};
}

template <class Tuple, class Fn, std::size_t... Is>
void visit_at(const Tuple& t, std::size_t i, Fn&& fn, std::index_sequence<Is...>) {
  ((i == Is ? (fn(std::get<Is>(t)), void()) : void()), ...);
}
template <class Tuple, class Fn>
void visit_at(const Tuple& t, std::size_t i, Fn&& fn) {
  visit_at(t, i, std::forward<Fn>(fn), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T, class M>
std::optional<JsonError> read_into(T& out, const FieldSpec<T, M>& f, const Value& v) {
  auto r = read<M>(v);
  if (!r.ok()) return std::move(r).error();
  out.*(f.member) = std::move(r).value();
  return std::nullopt;
}

template <class T, class M>
bool may_be_missing(const FieldSpec<T, M>& f) {
  return f.presence == Presence::kDefaulted || OptionalTraits<M>::value;
}

inline std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

}  // namespace detail

// Reads a record by an explicit description. `skip_key` is left out of an object (a tag that
// chose this record); the first `skip_items` elements of the array form are left out likewise.
template <class T, class... Fs>
Result<T, JsonError> read_record(const Value& v, const RecordSpec<T, Fs...>& spec,
                                 std::string_view skip_key = {}, std::size_t skip_items = 0) {
  constexpr std::size_t kCount = sizeof...(Fs);
  const Node& n = v.node();
  T out{};
  std::optional<JsonError> error;
  if (n.kind == Node::Kind::kObject) {
    const auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; },
                   spec.fields);
    std::array<bool, kCount> seen{};
    for (const Member& m : n.members) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      std::size_t i = 0;
      while (i < kCount && keys[i] != m.key) ++i;
      if (i == kCount) continue;
      if (seen[i]) return Err{v.duplicate_field(m)};
      seen[i] = true;
      detail::visit_at(spec.fields, i,
                       [&](const auto& f) { error = detail::read_into(out, f, v.member(m)); });
      if (error) return Err{std::move(*error)};
    }
    for (std::size_t i = 0; i < kCount && !error; ++i) {
      if (seen[i]) continue;
      detail::visit_at(spec.fields, i, [&](const auto& f) {
        if (!detail::may_be_missing(f)) error = v.missing_field(f.key);
      });
    }
    if (error) return Err{std::move(*error)};
    return out;
  }
  if (n.kind == Node::Kind::kArray) {
    const std::size_t length = n.items.size() > skip_items ? n.items.size() - skip_items : 0;
    for (std::size_t i = 0; i < kCount && !error; ++i) {
      detail::visit_at(spec.fields, i, [&](const auto& f) {
        if (i < length) {
          error = detail::read_into(out, f, v.field_at(n.items[skip_items + i], f.key));
        } else if (f.presence != Presence::kDefaulted) {
          error = v.invalid_length(length, detail::with_elements(spec.expecting, kCount));
        }
      });
    }
    if (error) return Err{std::move(*error)};
    if (length > kCount) return Err{v.trailing_element(skip_items + kCount)};
    return out;
  }
  return Err{v.invalid_type(spec.expecting)};
}

template <class T, class... Vs>
Result<T, JsonError> read_tagged(const Value& v, const TaggedSpec<T, Vs...>& spec) {
  const Node& n = v.node();
  const Node* tag = nullptr;
  if (n.kind == Node::Kind::kObject) {
    for (const Member& m : n.members) {
      if (m.key != spec.tag_key) continue;
      if (tag != nullptr) return Err{v.duplicate_field(m)};
      tag = &m.value;
    }
  } else if (n.kind == Node::Kind::kArray) {
    if (!n.items.empty()) tag = &n.items.front();
  } else {
    return Err{v.invalid_type(spec.expecting)};
  }
  if (tag == nullptr) return Err{v.missing_field(spec.tag_key)};
  const Value tag_value = v.variant_tag(*tag);
  if (tag->kind != Node::Kind::kString) return Err{tag_value.invalid_type("variant identifier")};

  const auto names = std::apply(
      [](const auto&... var) { return std::array<std::string_view, sizeof...(Vs)>{var.tag...}; },
      spec.variants);
  std::size_t i = 0;
  while (i < names.size() && names[i] != tag->text) ++i;
  if (i == names.size()) return Err{tag_value.unknown_variant(tag->text, names)};

  std::optional<Result<T, JsonError>> result;
  detail::visit_at(spec.variants, i, [&](const auto& var) {
    using V = typename std::decay_t<decltype(var)>::type;
    if constexpr (HasRecord<V>) {
      auto r = n.kind == Node::Kind::kObject ? read_record(v, json_record(Tag<V>{}), spec.tag_key)
                                             : read_record(v, json_record(Tag<V>{}), {}, 1);
      if (r.ok()) {
        result.emplace(T(std::move(r).value()));
      } else {
        result.emplace(Err{std::move(r).error()});
      }
    } else {
      result.emplace(T(V{}));
    }
  });
  return std::move(*result);
}

template <class E, std::size_t N>
Result<E, JsonError> read_enum(const Value& v, const EnumSpec<E, N>& spec) {
  if (v.kind() != Node::Kind::kString) return Err{v.invalid_type(spec.expecting)};
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) {
    if (spec.values[i].first == v.node().text) return spec.values[i].second;
    names[i] = spec.values[i].first;
  }
  return Err{v.unknown_variant(v.node().text, names)};
}

template <class T>
Result<T, JsonError> read(const Value& v) {
  const Node& n = v.node();
  if constexpr (HasCustomReader<T>) {
    return json_read(Tag<T>{}, v);
  } else if constexpr (HasRecord<T>) {
    return read_record(v, json_record(Tag<T>{}));
  } else if constexpr (HasTagged<T>) {
    return read_tagged(v, json_tagged(Tag<T>{}));
  } else if constexpr (HasEnum<T>) {
    return read_enum(v, json_enum(Tag<T>{}));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Node::Kind::kBool) return Err{v.invalid_type("a boolean")};
    return n.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Node::Kind::kString) return Err{v.invalid_type("a string")};
    return n.text;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (n.kind) {
      case Node::Kind::kUnsigned:
        return static_cast<T>(n.unsigned_value);
      case Node::Kind::kSigned:
        return static_cast<T>(n.signed_value);
      case Node::Kind::kFloat:
        return static_cast<T>(n.float_value);
      default:
        return Err{v.invalid_type(sizeof(T) == 4 ? "f32" : "f64")};
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return to_json(n);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return to_ordered_json(n);
  } else if constexpr (detail::OptionalTraits<T>::value) {
    if (n.kind == Node::Kind::kNull) return T{};
    auto r = read<typename detail::OptionalTraits<T>::inner>(v);
    if (!r.ok()) return Err{std::move(r).error()};
    return T{std::move(r).value()};
  } else if constexpr (detail::VectorTraits<T>::value) {
    if (n.kind != Node::Kind::kArray) return Err{v.invalid_type("a sequence")};
    T out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto r = read<typename detail::VectorTraits<T>::inner>(v.child(item));
      if (!r.ok()) return Err{std::move(r).error()};
      out.push_back(std::move(r).value());
    }
    return out;
  } else if constexpr (detail::MapTraits<T>::value) {
    if (n.kind != Node::Kind::kObject) return Err{v.invalid_type("a map")};
    T out;
    for (const Member& m : n.members) {
      auto r = read<typename detail::MapTraits<T>::inner>(v.member(m));
      if (!r.ok()) return Err{std::move(r).error()};
      out.insert_or_assign(m.key, std::move(r).value());
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON reader for this type: declare json_record, "
                  "json_tagged, json_enum or json_read for it");
  }
}

// Reads exactly one JSON value from a text; syntax and record failures carry their position.
template <class T>
Result<T, JsonError> read_text(std::string_view text) {
  auto doc = VREL_TRY(parse_document(text));
  return read<T>(Value(doc.root(), &doc.lines()));
}

// Reads from a generic value; failures carry no position, and a record given as a too long
// array fails with "invalid length {n}, expected fewer elements in array".
template <class T>
Result<T, JsonError> read_value(const nlohmann::json& value) {
  const Node node = from_json(value);
  return read<T>(Value(node, nullptr));
}
template <class T>
Result<T, JsonError> read_value(const nlohmann::ordered_json& value) {
  const Node node = from_json(value);
  return read<T>(Value(node, nullptr));
}

}  // namespace vrel::base::json
