// The part of dbt's `target/manifest.json` that Origin expansion reads: the nodes and sources with
// the few keys that generation and mesh linking use, and the reader that streams them out of a
// manifest text without building the rest. Plain owned values; the reader keeps no state.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/result.h"

namespace vrel::runtime::kind::origin::dbt {

struct DbtDependsOn {
  // unique_ids of the nodes and sources depended on, in file order.
  std::vector<std::string> nodes;
  bool operator==(const DbtDependsOn&) const = default;
};

// Present on generic tests (`not_null`, `unique`, ...); singular tests have none.
struct DbtTestMetadata {
  std::string name;
  // Each argument's value as its JSON text, exactly as the manifest wrote it: nothing here
  // interprets them, and keeping the text avoids building arbitrary values.
  std::map<std::string, std::string> kwargs;
  bool operator==(const DbtTestMetadata&) const = default;
};

struct DbtNode {
  std::string unique_id;
  std::string resource_type;  // "model", "test", "seed", ... as found
  std::string name;
  std::string package_name;
  std::vector<std::string> tags;
  DbtDependsOn depends_on;
  std::optional<DbtTestMetadata> test_metadata;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  bool operator==(const DbtNode&) const = default;
};

struct DbtSource {
  std::string unique_id;
  std::string name;
  std::string source_name;
  std::vector<std::string> tags;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> identifier;
  bool operator==(const DbtSource&) const = default;
};

// Keyed by the manifest's own map keys (dbt writes each entry's unique_id there); a repeated key
// keeps the later entry. Consumers that need an order sort by the records' `unique_id`.
struct DbtManifest {
  std::map<std::string, DbtNode> nodes;
  std::map<std::string, DbtSource> sources;
  bool operator==(const DbtManifest&) const = default;
};

// The records of a manifest map ordered by their `unique_id` (ties keep the map's order): dbt's
// maps are unordered, so this is the order wherever one shows in what is made from them.
template <class T>
std::vector<const T*> by_unique_id(const std::map<std::string, T>& records) {
  std::vector<const T*> out;
  out.reserve(records.size());
  for (const auto& entry : records) out.push_back(&entry.second);
  std::stable_sort(out.begin(), out.end(),
                   [](const T* a, const T* b) { return a->unique_id < b->unique_id; });
  return out;
}

// Reads one manifest text: exactly one JSON value, unlisted keys skipped at every level without
// being built. The first deviation fails the whole read with the JSON reader's message and its
// place ("missing field `nodes` at line 1 column 2"); records may also be given as arrays of
// their values.
base::Result<DbtManifest, base::json::JsonError> read_manifest(std::string_view text);

}  // namespace vrel::runtime::kind::origin::dbt
