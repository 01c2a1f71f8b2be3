/*
 * Reads typed values out of a Node tree through Cursors. Each Cursor points to its parent, so the
 * key path of a failure is built only when an error is made. Child cursors inherit the mode and
 * become redacted under a secret key, and a redacted cursor names a value only by its kind. Fields
 * matches a mapping's keys against declared bindings and runs each binding's thunk on a child
 * cursor. It also reports duplicate and missing required fields. select_variant picks a variant
 * from one tag key, and the read_yaml overloads check node kinds and integer ranges.
 */
#include "base/yaml/reader.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/secret_keys.h"

namespace vrel::base::yaml {

Cursor Cursor::child(std::string_view key, Node value) const {
  Cursor c(value, mode_, false);
  // The child stores a pointer to this cursor, so it must not outlive it. Redaction is sticky, so
  // everything below a secret key stays redacted.
  c.parent_ = this;
  c.key_ = key;
  c.link_ = Link::kKey;
  c.redacted_ = redacted_ || is_secret_key(key);
  return c;
}

Cursor Cursor::child(size_t index, Node value) const {
  Cursor c(value, mode_, false);
  c.parent_ = this;
  c.index_ = index;
  c.link_ = Link::kIndex;
  // A sequence index never starts redaction on its own; it only inherits it.
  c.redacted_ = redacted_;
  return c;
}

Cursor Cursor::redacted() const {
  Cursor c = *this;
  c.redacted_ = true;
  return c;
}

std::string Cursor::found() const { return redacted_ ? describe_kind(node_) : describe(node_); }

std::string Cursor::path() const {
  // Built only when a failure is reported, so the walk down stays allocation-free.
  std::vector<const Cursor*> chain;
  // The walk stops at a kRoot link or a null parent. For example, the chain spec, onDrift, [0],
  // sync gives "spec.onDrift[0].sync".
  for (const Cursor* c = this; c && c->link_ != Link::kRoot; c = c->parent_) chain.push_back(c);
  std::string out;
  for (size_t i = chain.size(); i-- > 0;) {
    const Cursor* c = chain[i];
    if (c->link_ == Link::kKey) {
      if (!out.empty()) out += '.';
      // Whole: the path is cut as one found text where the error is shown.
      out += c->key_;
    } else {
      out += fmt::format("[{}]", c->index_);
    }
  }
  return out;
}

Error Cursor::fail(std::string message) const { return fail(std::move(message), node_.mark()); }

Error Cursor::fail(std::string message, Mark mark) const {
  // An unlocated cursor reports the message without a path or position.
  if (!located()) return Error{std::move(message), {}, {}};
  return Error{std::move(message), path(), mark};
}

Error Cursor::located_here(Error inner) const {
  std::string outer = path();
  // Prefixes this cursor's path to an error made deeper down. For example, "spec" and "a[1]" give
  // "spec.a[1]". The mark is filled in only when the inner error has none.
  if (inner.path.empty()) {
    inner.path = std::move(outer);
  } else if (!outer.empty()) {
    inner.path = outer + "." + inner.path;
  }
  if (!inner.mark) inner.mark = node_.mark();
  return inner;
}

Error Cursor::record_fail(std::string message, Mark mark) const {
  // Outside kDirect mode, record-level faults carry only the message.
  if (mode_ != Mode::kDirect) return Error{std::move(message), {}, {}};
  return Error{std::move(message), path(), mark};
}

Error Cursor::invalid_type(std::string_view expected) const {
  return fail(fmt::format("invalid type: {}, expected {}", found(), expected));
}

Result<std::string_view, Error> Cursor::text(std::string_view expected) const {
  // In kDirect mode any scalar is read as its written text, so `5` or `true` is accepted. In other
  // modes only a string node is accepted.
  bool ok = mode_ == Mode::kDirect ? node_.is_scalar() : node_.kind() == NodeKind::kString;
  if (!ok) return Err{invalid_type(expected)};
  return node_.text();
}

Result<std::string_view, Error> Cursor::key_text(Node key) const {
  bool ok = mode_ == Mode::kDirect ? key.is_scalar() : key.kind() == NodeKind::kString;
  if (!ok) {
    return Err{fail(fmt::format("invalid type: {}, expected a string", describe(key)), key.mark())};
  }
  return key.text();
}

bool Cursor::is_empty_collection() const {
  // Only in kDirect mode does an absent or empty plain node count as an empty mapping.
  return mode_ == Mode::kDirect && (node_.is_absent() || node_.is_empty_plain());
}

Result<size_t, Error> Cursor::select_variant(std::string_view tag_key, std::string_view expecting,
                                             std::span<const std::string_view> variants) const {
  std::optional<size_t> chosen;
  if (!is_empty_collection()) {
    if (!node_.is_mapping()) return Err{invalid_type(expecting)};
    for (size_t i = 0, n = node_.size(); i < n; ++i) {
      Node key = node_.key_at(i);
      if (!key.is_scalar() || key.text() != tag_key) continue;
      // A second tag key fails even if both keys name the same variant.
      if (chosen) return Err{fail(fmt::format("duplicate field `{}`", tag_key))};
      // The tag's failures are reported like the mapping's own: at document level in tagged
      // mode they carry the tag's path and the value's position.
      Cursor tag = child(key.text(), node_.value_at(i));
      tag.document_level_ = document_level_;
      std::string_view text = VREL_TRY(tag.text("variant identifier"));
      for (size_t v = 0; v < variants.size(); ++v) {
        if (variants[v] == text) chosen = v;
      }
      if (!chosen) return Err{tag.fail(unknown_variant(text, variants))};
    }
  }
  // This is reached for an empty collection or for a mapping without the tag key.
  if (!chosen) return Err{fail(fmt::format("missing field `{}`", tag_key))};
  return *chosen;
}

// For example, three names a, b and c give "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  return fmt::format("unknown variant {}, expected {}", quote_found(value, Marks::kBack),
                     expected_one_of(names));
}

void Fields::add(std::string_view key, void* dest, Thunk thunk, Erased reader, bool required) {
  // Bindings live in a fixed array, so declaring one too many ends the process instead of growing
  // the array.
  if (count_ == kCapacity) {
    std::fprintf(stderr, "yaml::Fields: more than %zu fields declared\n", kCapacity);
    std::abort();
  }
  bindings_[count_++] = Binding{key, dest, thunk, reader, required, false};
}

Result<void, Error> Fields::run(const Cursor& mapping, std::string_view expecting,
                                std::optional<std::string_view> skip_key) {
  Node node = mapping.node();
  if (!mapping.is_empty_collection()) {
    if (!node.is_mapping()) return Err{mapping.invalid_type(expecting)};
    for (size_t i = 0, n = node.size(); i < n; ++i) {
      Node key = node.key_at(i);
      // Collection keys and undeclared keys are passed over without error.
      if (!key.is_scalar()) continue;
      std::string_view text = key.text();
      if (skip_key && text == *skip_key) continue;
      Binding* b = nullptr;
      for (size_t j = 0; j < count_; ++j) {
        if (bindings_[j].key == text) {
          b = &bindings_[j];
          break;
        }
      }
      if (!b) continue;
      // A repeated declared key fails at the second key's mark, while an undeclared key may repeat
      // freely.
      if (b->seen) {
        return Err{mapping.record_fail(fmt::format("duplicate field `{}`", text), key.mark())};
      }
      b->seen = true;
      VREL_TRY_VOID(b->thunk(mapping.child(text, node.value_at(i)), b->dest, b->reader));
    }
  }
  // Required fields are checked after every key has been read, so the first missing one in
  // declaration order is reported.
  for (size_t j = 0; j < count_; ++j) {
    const Binding& b = bindings_[j];
    if (b.required && !b.seen) {
      return Err{mapping.record_fail(fmt::format("missing field `{}`", b.key), node.mark())};
    }
  }
  return {};
}

Result<void, Error> read_yaml(const Cursor& c, std::string& out) {
  std::string_view text = VREL_TRY(c.text());
  out.assign(text);
  return {};
}

Result<void, Error> read_yaml(const Cursor& c, bool& out) {
  if (c.node().kind() != NodeKind::kBool) return Err{c.invalid_type("a boolean")};
  out = c.node().boolean();
  return {};
}

Result<void, Error> read_yaml(const Cursor& c, double& out) {
  Node n = c.node();
  if (n.kind() == NodeKind::kFloat) {
    out = n.real();
  } else if (n.kind() == NodeKind::kInt) {
    // The magnitude becomes a double before the sign is applied, so magnitudes above 2^53 may
    // round.
    auto m = static_cast<double>(n.magnitude());
    out = n.negative() ? -m : m;
  } else {
    return Err{c.invalid_type("f64")};
  }
  return {};
}

Result<void, Error> read_yaml(const Cursor& c, Node& out) {
  out = c.node();
  return {};
}

namespace detail {

Result<void, Error> check_integer(const Cursor& c, std::string_view name, bool is_signed,
                                  uint64_t max_positive, uint64_t& magnitude, bool& negative) {
  Node n = c.node();
  if (n.kind() != NodeKind::kInt) return Err{c.invalid_type(name)};
  magnitude = n.magnitude();
  negative = n.negative();
  // For a signed type with max_positive 127, a negative magnitude of 128 fits (−128) but 129 does
  // not. When is_signed is false, every negative value fails.
  bool fits = negative ? is_signed && magnitude <= max_positive + 1 : magnitude <= max_positive;
  if (!fits) {
    // A redacted value is not echoed in the message.
    if (c.is_redacted())
      return Err{c.fail(fmt::format("invalid value: integer, expected {}", name))};
    return Err{c.fail(fmt::format("invalid value: integer `{}{}`, expected {}", negative ? "-" : "",
                                  magnitude, name))};
  }
  return {};
}

Result<size_t, Error> read_enum_index(const Cursor& c, std::span<const std::string_view> names) {
  std::string_view text = VREL_TRY(c.text("string or map"));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  // A redacted cursor leaves the unknown text out of the message.
  if (c.is_redacted()) {
    return Err{c.fail(fmt::format("unknown variant, expected {}", expected_one_of(names)))};
  }
  return Err{c.fail(unknown_variant(text, names))};
}

}  // namespace detail
}  // namespace vrel::base::yaml
