/*
 * Reads a multi-document YAML text into resources. parse_kinds takes one document at a time.
 * read_document picks the variant from the `kind` key, then reads the shared envelope together
 * with that variant's spec. validate_resource then checks apiVersion, the name and the spec's own
 * rules. The first failure at any step ends the whole parse; read failures become the yaml cause
 * as text. A resource is appended only after it passes validation.
 */
#include "runtime/kind/document.h"

#include <fmt/format.h>

#include <optional>

#include "base/yaml/parser.h"
#include "base/yaml/reader.h"

namespace vrel::runtime::kind {

namespace yaml = base::yaml;
using base::Err;
using base::Result;

namespace {

// The record names used in YAML messages. They are indexed by the same variant number as
// VrelKind::kKinds, so the two arrays must keep one order.
constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kExpectingDocument = "internally tagged enum VrelKind";
constexpr std::string_view kEnvelopes[] = {
    "struct variant VrelKind::Connection", "struct variant VrelKind::Asset",
    "struct variant VrelKind::Conditions", "struct variant VrelKind::Sync",
    "struct variant VrelKind::Origin",     "struct variant VrelKind::Identity"};

// Picks the variant from the `kind` key, wherever it stands. Unlike other tags, its value is taken
// as the text written, whatever scalar type it reads as.
Result<size_t, yaml::Error> select_kind(const yaml::Cursor& doc) {
  yaml::Node root = doc.node();
  if (!root.is_mapping()) return Err{doc.invalid_type(kExpectingDocument)};
  std::optional<size_t> chosen;
  // Every key is scanned instead of stopping at the first match, so a second `kind` key is found
  // and reported as a duplicate.
  for (size_t i = 0, n = root.size(); i < n; ++i) {
    yaml::Node key = root.key_at(i);
    // Non-scalar keys and other keys are passed over here and left to the envelope reader.
    if (!key.is_scalar() || key.text() != kKindKey) continue;
    if (chosen) return Err{doc.fail(fmt::format("duplicate field `{}`", kKindKey))};
    // The failures of the document node and its tag are located, unlike those inside.
    yaml::Node value = root.value_at(i);
    auto fail_at_value = [&](std::string message) {
      return yaml::Error{std::move(message), std::string(kKindKey), value.mark()};
    };
    if (!value.is_scalar()) {
      return Err{fail_at_value(
          fmt::format("invalid type: {}, expected variant identifier", yaml::describe(value)))};
    }
    for (size_t v = 0; v < std::size(VrelKind::kKinds); ++v) {
      // Matching is exact and case-sensitive: "Asset" gives 1, while "asset" matches nothing and
      // fails as an unknown variant.
      if (VrelKind::kKinds[v] == value.text()) chosen = v;
    }
    if (!chosen) {
      return Err{fail_at_value(yaml::unknown_variant(value.text(), VrelKind::kKinds))};
    }
  }
  // A missing `kind` is reported at the document itself, since there is no value to point at.
  if (!chosen) return Err{doc.fail(fmt::format("missing field `{}`", kKindKey))};
  return *chosen;
}

template <class Spec>
Result<void, yaml::Error> read_envelope(const yaml::Cursor& doc, size_t variant, VrelKind& out) {
  // Emplacing the spec first fixes which alternative is held, and with it kind(), before any field
  // is read.
  Spec& spec = out.spec.emplace<Spec>();
  yaml::Fields fields;
  fields.required("apiVersion", out.api_version);
  fields.required("metadata", out.metadata);
  fields.required("spec", spec);
  return fields.run(doc, kEnvelopes[variant], kKindKey);
}

Result<void, yaml::Error> read_document(yaml::Node root, VrelKind& out) {
  yaml::Cursor doc = yaml::Cursor::tagged(root);
  size_t variant = VREL_TRY(select_kind(doc));
  // The case numbers follow the order of VrelKind::Spec, kKinds and kEnvelopes, so a new kind
  // needs an entry in each. select_kind returns only indexes 0 to 5, and the default case covers
  // 5, Identity.
  switch (variant) {
    case 0:
      return read_envelope<ConnectionSpec>(doc, variant, out);
    case 1:
      return read_envelope<AssetSpec>(doc, variant, out);
    case 2:
      return read_envelope<ConditionsSpec>(doc, variant, out);
    case 3:
      return read_envelope<SyncSpec>(doc, variant, out);
    case 4:
      return read_envelope<OriginSpec>(doc, variant, out);
    default:
      return read_envelope<IdentitySpec>(doc, variant, out);
  }
}

Result<void, KindError> validate_resource(const VrelKind& resource) {
  // The version is compared exactly as written, so any difference in case or spacing fails.
  if (resource.api_version != kApiVersion) {
    return Err{KindError::unsupported_api_version(resource.api_version, std::string(kApiVersion))};
  }
  // The name is checked before the spec, so a resource with both faults reports the name.
  VREL_TRY_VOID(validate_metadata_name(resource.kind(), resource.metadata.name));
  // std::visit calls the validate() of whichever spec alternative is held.
  return std::visit([](const auto& spec) { return spec.validate(); }, resource.spec);
}

}  // namespace

Result<std::vector<VrelKind>, KindError> parse_kinds(std::string_view text) {
  std::vector<VrelKind> resources;
  yaml::DocumentStream stream(text);
  for (;;) {
    // next() yields a failure, an empty value at the end of the text, or the next document.
    auto next = stream.next();
    if (!next.ok()) return Err{KindError::yaml(next.error().to_string())};
    if (!*next) break;
    VrelKind resource;
    auto read = read_document((*next)->root(), resource);
    if (!read.ok()) return Err{KindError::yaml(read.error().to_string())};
    // Validation errors pass through unchanged, unlike read errors, which are turned into yaml
    // causes.
    VREL_TRY_VOID(validate_resource(resource));
    resources.push_back(std::move(resource));
  }
  return resources;
}

}  // namespace vrel::runtime::kind
