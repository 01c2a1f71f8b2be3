/*
 * Builds the listing of a compiled target. It checks the kind filter first, loads every compiled
 * asset text, parses each one, then walks the parsed assets once. Asset rows are added directly,
 * while connection, Conditions and Sync names are gathered into sorted, de-duplicated containers
 * that are copied into the output only for the wanted sections. to_json turns the result into
 * ordered JSON with fixed keys. Any load or parse failure ends the call with an LsError and no
 * partial output.
 */
#include "interface/ls/ls.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "runtime/compile/load.h"
#include "runtime/compile/output.h"

namespace vrel::interface::ls {
namespace {

namespace compile = runtime::compile;

// Indexes both kKindNames and the wanted array; kSectionCount must stay last so that it equals the
// number of sections.
enum Section : std::size_t { kAssets, kConnections, kConditions, kSyncs, kSectionCount };

// The kind names in section order.
constexpr std::array<std::string_view, kSectionCount> kKindNames = {"asset", "connection",
                                                                    "conditions", "sync"};

// Lower-casing ASCII letters alone is enough: the only character outside ASCII whose lower case
// is an ASCII letter is the Kelvin sign (to "k"), and no kind name holds a "k".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the bytes A to Z change; UTF-8 multibyte sequences pass through untouched, so a
    // non-ASCII kind simply matches nothing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<std::array<bool, kSectionCount>, compile::CompileError> wanted_sections(
    std::span<const std::string> kinds) {
  std::array<bool, kSectionCount> wanted{};
  // An empty filter means every section; otherwise each kind turns on one entry, so repeated kinds
  // such as "Sync" and "sync" just set the same flag twice.
  if (kinds.empty()) wanted.fill(true);
  for (const std::string& kind : kinds) {
    const auto found = std::find(kKindNames.begin(), kKindNames.end(), ascii_lower(kind));
    if (found == kKindNames.end()) {
      // The error carries the kind as the caller wrote it, not its lower-cased form.
      return base::Err{compile::CompileError(compile::InvalidKindFilter{kind})};
    }
    wanted[static_cast<std::size_t>(found - kKindNames.begin())] = true;
  }
  return wanted;
}

LsAsset list_asset(const std::string& name, const compile::CompiledAsset& asset) {
  LsAsset out{name, asset.metadata.labels, asset.spec.upstreams, asset.spec.auto_sync, {}};
  for (const auto& entry : asset.spec.on_drift) {
    out.on_drift.push_back({entry.conditions_ref, entry.sync_ref_name});
  }
  return out;
}

}  // namespace

std::string LsError::to_string() const {
  if (const auto* parse = std::get_if<CompiledAssetParse>(&cause)) {
    return fmt::format("failed to parse compiled asset: {}", parse->message);
  }
  return std::get<compile::CompileError>(cause).to_string();
}

base::Result<LsOutput, LsError> ls(const std::filesystem::path& target_dir,
                                   std::span<const std::string> kinds, std::stop_token stop) {
  auto wanted = wanted_sections(kinds);
  if (!wanted.ok()) return base::Err{LsError{std::move(wanted).error()}};
  auto texts = compile::load_compiled_assets(target_dir, {}, {}, std::move(stop));
  if (!texts.ok()) return base::Err{LsError{std::move(texts).error()}};

  // The pointers into the keys of texts stay valid because texts lives to the end of the call and
  // is not changed after this loop.
  std::vector<std::pair<const std::string*, compile::CompiledAsset>> assets;
  assets.reserve(texts->size());
  for (const auto& [name, text] : *texts) {
    auto asset = compile::read_compiled_asset(text);
    // The first asset that fails to parse aborts the whole listing.
    if (!asset.ok()) return base::Err{LsError{CompiledAssetParse{asset.error().to_string()}}};
    assets.emplace_back(&name, std::move(asset).value());
  }

  LsOutput output;
  std::set<std::string> connections;
  std::map<std::string, std::vector<std::string>> conditions;
  std::set<std::string> syncs;
  for (const auto& [name, asset] : assets) {
    if ((*wanted)[kAssets]) output.assets.push_back(list_asset(*name, asset));
    // Connections are gathered even when that section is not wanted; the std::set both sorts the
    // names and drops duplicates.
    if (asset.connection) connections.insert(asset.connection->name());
    for (const auto& entry : asset.spec.on_drift) {
      // A Conditions resource met again replaces what an earlier asset listed for it.
      std::vector<std::string>& names = conditions[entry.conditions_ref];
      names.clear();
      for (const auto& condition : entry.conditions) names.push_back(condition.name());
      syncs.insert(entry.sync_ref_name);
    }
  }
  if ((*wanted)[kConnections]) {
    for (const auto& name : connections) output.connections.push_back({name});
  }
  if ((*wanted)[kConditions]) {
    // Moving the names out is fine because conditions is not read again.
    for (auto& [name, names] : conditions) output.conditions.push_back({name, std::move(names)});
  }
  if ((*wanted)[kSyncs]) {
    for (const auto& name : syncs) output.syncs.push_back({name});
  }
  return output;
}

nlohmann::ordered_json to_json(const LsOutput& output) {
  using Json = nlohmann::ordered_json;
  Json assets = Json::array();
  for (const LsAsset& asset : output.assets) {
    Json entry = {{"name", asset.name}};
    if (!asset.labels.empty()) entry["labels"] = asset.labels;
    if (!asset.upstreams.empty()) entry["upstreams"] = asset.upstreams;
    // onDrift is always written, even when empty, unlike labels and upstreams.
    entry["autoSync"] = asset.auto_sync;
    Json on_drift = Json::array();
    for (const auto& drift : asset.on_drift) {
      on_drift.push_back({{"conditions", drift.conditions}, {"sync", drift.sync}});
    }
    entry["onDrift"] = std::move(on_drift);
    assets.push_back(std::move(entry));
  }
  Json connections = Json::array();
  for (const auto& connection : output.connections)
    connections.push_back({{"name", connection.name}});
  Json conditions = Json::array();
  for (const auto& entry : output.conditions) {
    conditions.push_back({{"name", entry.name}, {"conditionNames", entry.condition_names}});
  }
  Json syncs = Json::array();
  for (const auto& sync : output.syncs) syncs.push_back({{"name", sync.name}});
  return {{"assets", std::move(assets)},
          {"connections", std::move(connections)},
          {"conditions", std::move(conditions)},
          {"syncs", std::move(syncs)}};
}

}  // namespace vrel::interface::ls
