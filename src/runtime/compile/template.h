// Per-asset filling of the placeholders in shared Syncs and Conditions, the check that an
// onDrift entry's Sync exists, and the warnings about resources that will not behave well under
// per-asset reconciliation. Pure apart from log events; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/compile/error/error.h"
#include "runtime/compile/resolved_asset.h"
#include "runtime/kind/condition.h"
#include "runtime/kind/sync.h"

namespace vrel::runtime::compile {

// Target of every compile warning.
inline constexpr std::string_view kCompileLogTarget = "vrel_core::runtime::compile";

using WithMap = std::map<std::string, std::string>;
using SyncMap = std::map<std::string, kind::SyncSpec>;

// The longest text an expansion may give: the longest single argument that the kernel passes
// to a child process. A `with` value may name other keys, so texts can grow at every step.
inline constexpr std::size_t kMaxExpandedText = 128 * 1024;

// An expansion whose text grew past kMaxExpandedText at some step.
struct ExpansionTooLong {};

// "{{ asset.name }}", then "{{ asset.modelName }}", then "{{ sync.<key> }}" per `with` key;
// each pass replaces non-overlapping occurrences left to right in the previous pass's output.
base::Result<std::string, ExpansionTooLong> expand_template_string(std::string_view text,
                                                                   std::string_view asset_name,
                                                                   std::string_view model_name,
                                                                   const WithMap& with);

// `args` expanded; everything else copied.
base::Result<kind::SyncStep, ExpansionTooLong> expand_step(const kind::SyncStep& step,
                                                           std::string_view asset_name,
                                                           std::string_view model_name,
                                                           const WithMap& with);
base::Result<kind::SyncSpec, ExpansionTooLong> expand_sync_templates(const kind::SyncSpec& spec,
                                                                     std::string_view asset_name,
                                                                     std::string_view model_name,
                                                                     const WithMap& with);
// Only the `run` arguments of a Command condition; other conditions are copied unchanged.
base::Result<kind::DesiredCondition, ExpansionTooLong> expand_condition_templates(
    const kind::DesiredCondition& condition, std::string_view asset_name,
    std::string_view model_name, const WithMap& with);

// The compile error of an expansion that grew too long: names the kind ("Sync" or
// "Conditions"), the resource and the asset.
CompileError expansion_too_long_error(std::string_view kind, std::string_view resource,
                                      std::string_view asset);

// Unresolved("Sync", name) when no Sync has that name.
base::Result<void, CompileError> require_sync_ref(const SyncMap& syncs, std::string_view name);

// Why a step's arguments would update many models in one run, if they would.
std::optional<std::string> detect_multi_asset_step(std::span<const std::string> args);

// At most one warning: the first reason of the run, pre, then post step.
void warn_multi_asset_sync(std::string_view name, const kind::SyncSpec& spec);

// Warns about assets with no onDrift entries, and about those that nothing would re-evaluate.
void warn_asset_readiness(std::span<const ResolvedAsset> assets);

}  // namespace vrel::runtime::compile
