/*
 * Links dbt sources in one Origin to the models of another Origin that build the same warehouse
 * relation. It first groups every model that has a database and schema under its lower-cased
 * relation key, failing on the first key that holds two or more models. It then maps each matching
 * source's asset name in another Origin to the model's asset name. Last, it drops the linked
 * source Assets and rewrites every Asset upstream that names one of them.
 */
#include "runtime/kind/origin/dbt/mesh.h"

#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/quote.h"
#include "runtime/kind/origin/dbt/generate.h"

namespace vrel::runtime::kind::origin::dbt {

using base::Err;
using base::Result;
using compile::CompileError;
using compile::OriginExpansion;

namespace {

// The full Unicode lower-case mapping (final sigma and one-to-many mappings included), without
// any language's special rules.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// database, schema, name: all lower-cased.
using RelationKey = std::tuple<std::string, std::string, std::string>;

// One model's place in a relation group: the manifests key it came from and its generated asset
// name.
struct Relation {
  std::string origin;
  std::string asset;
};

}  // namespace

Result<std::vector<VrelKind>, CompileError> link_sources_to_models(
    std::vector<VrelKind> resources, const std::map<std::string, DbtManifest>& manifests) {
  // Example: models in Origins "a" and "b", both at database "DB", schema "Raw", alias "orders",
  // land under ("db", "raw", "orders") and fail below.
  std::map<RelationKey, std::vector<Relation>> groups;
  for (const auto& [origin, manifest] : manifests) {
    for (const DbtNode* node : by_unique_id(manifest.nodes)) {
      // A model without database or schema joins no group, so it can neither collide nor be linked
      // to.
      if (node->resource_type != "model" || !node->database || !node->schema) continue;
      groups[{lower(*node->database), lower(*node->schema),
              lower(node->alias.value_or(node->name))}]
          .push_back(Relation{origin, model_asset_name(origin, *node)});
    }
  }
  for (const auto& [key, relations] : groups) {
    // The error names the first such key in tuple order, and lists Origins in the order their
    // models were added; two models of one Origin list that Origin twice.
    if (relations.size() < 2) continue;
    std::vector<std::string> origins;
    for (const Relation& relation : relations)
      origins.push_back(base::quote_found(relation.origin, base::Marks::kNone));
    const auto& [database, schema, name] = key;
    return Err{CompileError(OriginExpansion{
        fmt::format("Relation {}.{}.{} is output by models in multiple Origins: {}",
                    base::quote_found(database, base::Marks::kNone),
                    base::quote_found(schema, base::Marks::kNone),
                    base::quote_found(name, base::Marks::kNone), fmt::join(origins, ", "))})};
  }

  // Source asset name to the model asset that builds its relation.
  std::map<std::string, std::string, std::less<>> links;
  for (const auto& [origin, manifest] : manifests) {
    for (const DbtSource* source : by_unique_id(manifest.sources)) {
      if (!source->database || !source->schema) continue;
      auto group = groups.find({lower(*source->database), lower(*source->schema),
                                lower(source->identifier.value_or(source->name))});
      // A source that names a model of its own project is an ordinary dbt dependency.
      if (group == groups.end() || group->second.front().origin == origin) continue;
      // If two sources yield the same asset name, emplace keeps the first one seen.
      links.emplace(source_asset_name(origin, *source), group->second.front().asset);
    }
  }
  if (links.empty()) return resources;

  std::vector<VrelKind> out;
  out.reserve(resources.size());
  for (VrelKind& resource : resources) {
    if (auto* asset = std::get_if<AssetSpec>(&resource.spec)) {
      // A linked source Asset is dropped whether or not generation made it.
      if (links.contains(resource.metadata.name)) continue;
      for (std::string& upstream : asset->upstreams) {
        if (auto link = links.find(upstream); link != links.end()) upstream = link->second;
      }
    }
    out.push_back(std::move(resource));
  }
  return out;
}

}  // namespace vrel::runtime::kind::origin::dbt
